#!/usr/bin/env python3
"""An independent walk of a Unicode store's or an offline store's B-trees.

    store_walk.py STORE

Prints "MESSAGES BLOCKS", each VERIFIED/LISTED as pstfind --details counts
them: every block the block B-tree lists, checked by its trailer (size,
signature of its offset, id) and its checksum; every message node (type
0x04) of the node B-tree, verified when its data block is. Written from the
stores' bytes, sharing nothing with pstfind. Pages of 512 bytes (version
23, "SM" or "SO") or 4 KiB (version 36, "SO"); every page must verify.
"""
import struct
import sys
import zlib

data = open(sys.argv[1], 'rb').read()
crc = lambda b: zlib.crc32(b, 0xFFFFFFFF) ^ 0xFFFFFFFF
sig = lambda ib, bid: ((ib ^ bid) >> 16 ^ (ib ^ bid)) & 0xFFFF

version = struct.unpack_from('<H', data, 10)[0]
if version == 36:  # 4 KiB pages: counts at 4056 (16-bit counts), trailer at 4072
    page, counts, count_fmt, trailer, block_trailer, align = 4096, 4056, '<HHBB', 4072, 24, 512
elif version == 23:
    page, counts, count_fmt, trailer, block_trailer, align = 512, 488, '<BBBB', 496, 16, 64
else:
    sys.exit('not a Unicode or offline store')


def leaves(bid, ib, ptype):
    p = data[ib:ib + page]
    n, _, size, level = struct.unpack_from(count_fmt, p, counts)
    t_ptype, t_repeat, t_sig, t_crc, t_bid = struct.unpack_from('<BBHIQ', p, trailer)
    if (t_ptype, t_repeat, t_sig, t_crc, t_bid) != (ptype, ptype, sig(ib, bid), crc(p[:trailer]), bid):
        sys.exit('page %#x does not verify' % ib)
    for i in range(n):
        e = p[i * size:(i + 1) * size]
        if level:
            _, child_bid, child_ib = struct.unpack_from('<QQQ', e)
            yield from leaves(child_bid, child_ib, ptype)
        else:
            yield e


def block_ok(bid, ib, cb):
    span = (cb + block_trailer + align - 1) // align * align
    t_cb, t_sig, t_crc, t_bid = struct.unpack_from('<HHIQ', data, ib + span - block_trailer)
    return (t_cb, t_sig, t_bid, t_crc) == (cb, sig(ib, bid), bid, crc(data[ib:ib + cb]))


nbt_bid, nbt_ib, bbt_bid, bbt_ib = struct.unpack_from('<QQQQ', data, 0xD8)
blocks = {}
for e in leaves(bbt_bid, bbt_ib, 0x80):
    bid, ib, cb = struct.unpack_from('<QQH', e)
    blocks[bid & ~1] = block_ok(bid, ib, cb)
messages = [struct.unpack_from('<QQ', e) for e in leaves(nbt_bid, nbt_ib, 0x81)]
messages = [data_bid for nid, data_bid in messages if nid & 0x1F == 0x04]
good = sum(1 for b in messages if blocks.get(b & ~1, False))
print('%d/%d %d/%d' % (good, len(messages), sum(blocks.values()), len(blocks)))
