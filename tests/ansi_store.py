#!/usr/bin/env python3
"""Writes a Unicode store again as an ANSI one (version 14), for tests that
need an ANSI store larger than the two real ones (265 KiB each):

    ansi_store.py UNICODE.pst ANSI.pst

Every page and block stays at its offset; only what the two layouts write
differently is rewritten, from the format's documentation:
- the header;
- the B-tree pages (4-byte block ids and offsets, entries of 12 and 16 bytes,
  trailers of 12);
- the allocation and page maps (4 bytes of padding before their bits);
- the block trailers (cb, wSig, bid, dwCRC);
- the blocks that list others: data trees of 4-byte ids, and subnode
  blocks without their padding and with 4-byte entries.
Data blocks keep their bytes: the heaps, tables and property contexts in
them are the same in both layouts. Ids and offsets must fit in 32 bits. The
allocation map is made anew from what the new trees list.

Shares nothing with pstfind."""
import struct
import sys
import zlib

ANSI_HEADER_CRC_FROM, ANSI_HEADER_CRC_LEN = 8, 471
AMAP_FIRST, AMAP_EVERY = 0x4400, 496 * 8 * 64
PMAP_FIRST, PMAP_EVERY = 0x4600, 8 * 496 * 8 * 64


def crc(b):
    return zlib.crc32(b, 0xFFFFFFFF) ^ 0xFFFFFFFF


def sig(ib, bid):
    v = (ib ^ bid) & 0xFFFFFFFF
    return (v ^ (v >> 16)) & 0xFFFF


def span(cb, trailer):
    return (cb + trailer + 63) // 64 * 64


def narrow(v, what):
    if v >= 1 << 32:
        sys.exit('ansi_store.py: %s %#x does not fit in 32 bits' % (what, v))
    return v


def main():
    src, dst = sys.argv[1], sys.argv[2]
    u = open(src, 'rb').read()
    if u[:4] != b'!BDN' or struct.unpack_from('<H', u, 10)[0] not in (21, 23):
        sys.exit('ansi_store.py: %s is not a Unicode store' % src)
    a = bytearray(u)
    nbt_bid, nbt_ib, bbt_bid, bbt_ib = struct.unpack_from('<QQQQ', u, 0xD8)

    # The block B-tree first: the blocks, their new sizes, their new bytes.
    blocks = {}  # bid -> (ib, cb, cref)

    def walk(ib, bbt, out):
        n, _, size, level = struct.unpack_from('<BBBB', u, ib + 488)
        entries = []
        for i in range(n):
            e = ib + i * size
            if level:
                key, bid, cib = struct.unpack_from('<QQQ', u, e)
                entries.append((key, bid, cib))
                walk(cib, bbt, out)
            elif bbt:
                bid, bib, cb, cref = struct.unpack_from('<QQHH', u, e)
                blocks[bid] = (bib, cb, cref)
                entries.append((bid, bib, cb, cref))
            else:
                nid, data, sub, parent = struct.unpack_from('<QQQI', u, e)
                entries.append((nid, data, sub, parent))
        bid = struct.unpack_from('<Q', u, ib + 504)[0]
        ptype = u[ib + 496]
        out.append((ib, bid, ptype, level, entries))

    bbt_pages, nbt_pages = [], []
    walk(bbt_ib, True, bbt_pages)
    walk(nbt_ib, False, nbt_pages)

    new_cb = {}
    for bid, (ib, cb, _) in blocks.items():
        narrow(bid, 'block id')
        narrow(ib, 'offset')
        data = u[ib:ib + cb]
        if bid & 2:  # a block that lists others
            btype, level, count = struct.unpack_from('<BBH', data, 0)
            if btype == 1:  # a data tree: lcbTotal, then ids
                total = struct.unpack_from('<I', data, 4)[0]
                ids = struct.unpack_from('<%dQ' % count, data, 8)
                data = struct.pack('<BBHI', btype, level, count, total) + b''.join(
                    struct.pack('<I', narrow(x, 'block id')) for x in ids)
            elif btype == 2 and level == 0:  # subnodes: nid, data, subnodes
                rows = [struct.unpack_from('<QQQ', data, 8 + 24 * i) for i in range(count)]
                data = struct.pack('<BBH', btype, level, count) + b''.join(
                    struct.pack('<III', narrow(n, 'node id'), narrow(d, 'block id'), narrow(s, 'block id'))
                    for n, d, s in rows)
            elif btype == 2:  # subnode index: nid, block
                rows = [struct.unpack_from('<QQ', data, 8 + 16 * i) for i in range(count)]
                data = struct.pack('<BBH', btype, level, count) + b''.join(
                    struct.pack('<II', narrow(n, 'node id'), narrow(d, 'block id')) for n, d in rows)
            else:
                sys.exit('ansi_store.py: block %#x lists others but is of type %d' % (bid, btype))
        new_cb[bid] = len(data)
        old_span = span(cb, 16)
        a[ib:ib + old_span] = bytes(old_span)
        a[ib:ib + len(data)] = data
        t = ib + span(len(data), 12) - 12
        a[t:t + 12] = struct.pack('<HHII', len(data), sig(ib, bid), bid, crc(data))

    def write_page(ib, bid, ptype, level, entries, bbt):
        page = bytearray(512)
        if level:
            size = 12
            for i, (key, cbid, cib) in enumerate(entries):
                struct.pack_into('<III', page, i * size, narrow(key, 'key'), narrow(cbid, 'page id'), narrow(cib, 'offset'))
        elif bbt:
            size = 12
            for i, (b, bib, _, cref) in enumerate(entries):
                struct.pack_into('<IIHH', page, i * size, b, bib, new_cb[b], cref)
        else:
            size = 16
            for i, (nid, data, sub, parent) in enumerate(entries):
                struct.pack_into('<IIII', page, i * size, narrow(nid, 'node id'), narrow(data, 'block id'),
                                 narrow(sub, 'block id'), parent)
        struct.pack_into('<BBBB', page, 496, len(entries), 496 // size, size, level)
        struct.pack_into('<BBHI', page, 500, ptype, ptype, sig(ib, bid), narrow(bid, 'page id'))
        struct.pack_into('<I', page, 508, crc(bytes(page[:500])))
        a[ib:ib + 512] = page

    for ib, bid, ptype, level, entries in bbt_pages:
        write_page(ib, bid, ptype, level, entries, True)
    for ib, bid, ptype, level, entries in nbt_pages:
        write_page(ib, bid, ptype, level, entries, False)

    # The allocation map anew: the maps themselves, the pages and the
    # blocks as they now are. The page maps: every page allocated, as a
    # store writes them.
    used = [(ib, 512) for ib, *_ in bbt_pages + nbt_pages]
    used += [(ib, span(new_cb[bid], 12)) for bid, (ib, _, _) in blocks.items()]
    size = len(u)
    maps = []
    at = AMAP_FIRST
    while at < size:
        maps.append(at)
        at += AMAP_EVERY
    pmaps = list(range(PMAP_FIRST, size, PMAP_EVERY))
    used += [(m, 512) for m in maps + pmaps]
    bits = bytearray((size - AMAP_FIRST + 63) // 64 // 8 + 1)
    for ib, n in used:
        for unit in range((ib - AMAP_FIRST) // 64, (ib - AMAP_FIRST + n + 63) // 64):
            bits[unit // 8] |= 0x80 >> (unit % 8)
    free = 0
    for k, m in enumerate(maps):
        page = bytearray(512)
        chunk = bits[k * 496:(k + 1) * 496]
        page[4:4 + len(chunk)] = chunk
        covered = min(AMAP_EVERY, size - m) // 64
        free += covered - sum(bin(b).count('1') for b in chunk[:(covered + 7) // 8])
        struct.pack_into('<BBHI', page, 500, 0x84, 0x84, 0, m)
        struct.pack_into('<I', page, 508, crc(bytes(page[:500])))
        a[m:m + 512] = page
    for m in pmaps:
        page = bytearray(b'\xff' * 512)
        page[:4] = bytes(4)
        struct.pack_into('<BBHI', page, 500, 0x83, 0x83, 0, m)
        struct.pack_into('<I', page, 508, crc(bytes(page[:500])))
        a[m:m + 512] = page
    # No density list in an ANSI store.
    a[0x4200:0x4400] = bytes(512)

    # The header: ANSI's fields from the Unicode one's.
    h = bytearray(512)
    h[0:4] = b'!BDN'
    struct.pack_into('<2sHHBB', h, 8, b'SM', 14, 19, 1, 1)
    struct.pack_into('<III', h, 24, narrow(struct.unpack_from('<Q', u, 516)[0], 'next block id'),
                     narrow(struct.unpack_from('<Q', u, 32)[0], 'next page id'), struct.unpack_from('<I', u, 40)[0])
    h[36:36 + 128] = u[44:44 + 128]  # rgnid
    struct.pack_into('<IIIIIIIIIBB', h, 164, 0, narrow(size, 'size'), maps[-1], free * 64,
                     struct.unpack_from('<Q', u, 208)[0] & 0xFFFFFFFF,
                     narrow(nbt_bid, 'page id'), nbt_ib, narrow(bbt_bid, 'page id'), bbt_ib, 2, 0)
    h[204:204 + 256] = u[256:256 + 256]  # rgbFM, rgbFP
    h[460] = 0x80
    h[461] = u[513]  # bCryptMethod
    struct.pack_into('<I', h, 4, crc(bytes(h[ANSI_HEADER_CRC_FROM:ANSI_HEADER_CRC_FROM + ANSI_HEADER_CRC_LEN])))
    a[0:0x4200] = bytes(0x4200)
    a[0:512] = h
    open(dst, 'wb').write(a)


if __name__ == '__main__':
    main()
