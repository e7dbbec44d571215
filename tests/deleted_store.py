#!/usr/bin/env python3
"""Deletes messages from a real store as the client deletes them for good.

    deleted_store.py IN OUT [--delete N,N,...|all] [--cyclic] [--list]

The message nodes chosen (node type 0x04; all of them with "all", or
those whose NIDs are listed, each of which must be a message node of the
store) are taken out of the node
B-tree, and every block only they used out of the block B-tree (reference
counts decremented; a block goes when only the index's own is left); B-tree pages
are rewritten in place with their checksums, a page left empty is taken
out of its parent. The blocks' bytes stay where they were. --cyclic
re-encodes every data block from the permutation to the cyclic encoding
(and the header's encryption byte, its checksums), which readers undo
as they do the store's own. --list prints "NID BIDDATA BIDSUB" of every
message node and exits. Prints the deleted nodes, one "NID BIDDATA BIDSUB"
a line, BIDSUB 0 when the node has no subnode tree or its tree is still
listed (another node uses it too).

Unicode stores (pages of 512 bytes), ANSI ones (version 14 and 15) and
offline stores of 4 KiB pages (version 36). Written from the stores'
bytes; shares nothing with pstfind.
"""
import struct
import sys
import zlib

# The three substitutions of the encodings (R, S, I: I undoes R).
CRYPT = bytes([
    65, 54, 19, 98, 168, 33, 110, 187, 244, 22, 204, 4, 127, 100, 232, 93,
    30, 242, 203, 42, 116, 197, 94, 53, 210, 149, 71, 158, 150, 45, 154, 136,
    76, 125, 132, 63, 219, 172, 49, 182, 72, 95, 246, 196, 216, 57, 139, 231,
    35, 59, 56, 142, 200, 193, 223, 37, 177, 32, 165, 70, 96, 78, 156, 251,
    170, 211, 86, 81, 69, 124, 85, 0, 7, 201, 43, 157, 133, 155, 9, 160,
    143, 173, 179, 15, 99, 171, 137, 75, 215, 167, 21, 90, 113, 102, 66, 191,
    38, 74, 107, 152, 250, 234, 119, 83, 178, 112, 5, 44, 253, 89, 58, 134,
    126, 206, 6, 235, 130, 120, 87, 199, 141, 67, 175, 180, 28, 212, 91, 205,
    226, 233, 39, 79, 195, 8, 114, 128, 207, 176, 239, 245, 40, 109, 190, 48,
    77, 52, 146, 213, 14, 60, 34, 50, 229, 228, 249, 159, 194, 209, 10, 129,
    18, 225, 238, 145, 131, 118, 227, 151, 230, 97, 138, 23, 121, 164, 183, 220,
    144, 122, 92, 140, 2, 166, 202, 105, 222, 80, 26, 17, 147, 185, 82, 135,
    88, 252, 237, 29, 55, 73, 27, 106, 224, 41, 51, 153, 189, 108, 217, 148,
    243, 64, 84, 111, 240, 198, 115, 184, 214, 62, 101, 24, 68, 31, 221, 103,
    16, 241, 12, 25, 236, 174, 3, 161, 20, 123, 169, 11, 255, 248, 163, 192,
    162, 1, 247, 46, 188, 36, 104, 117, 13, 254, 186, 47, 181, 208, 218, 61,
    20, 83, 15, 86, 179, 200, 122, 156, 235, 101, 72, 23, 22, 21, 159, 2,
    204, 84, 124, 131, 0, 13, 12, 11, 162, 98, 168, 118, 219, 217, 237, 199,
    197, 164, 220, 172, 133, 116, 214, 208, 167, 155, 174, 154, 150, 113, 102, 195,
    99, 153, 184, 221, 115, 146, 142, 132, 125, 165, 94, 209, 93, 147, 177, 87,
    81, 80, 128, 137, 82, 148, 79, 78, 10, 107, 188, 141, 127, 110, 71, 70,
    65, 64, 68, 1, 17, 203, 3, 63, 247, 244, 225, 169, 143, 60, 58, 249,
    251, 240, 25, 48, 130, 9, 46, 201, 157, 160, 134, 73, 238, 111, 77, 109,
    196, 45, 129, 52, 37, 135, 27, 136, 170, 252, 6, 161, 18, 56, 253, 76,
    66, 114, 100, 19, 55, 36, 106, 117, 119, 67, 255, 230, 180, 75, 54, 92,
    228, 216, 53, 61, 69, 185, 44, 236, 183, 49, 43, 41, 7, 104, 163, 14,
    105, 123, 24, 158, 33, 57, 190, 40, 26, 91, 120, 245, 35, 202, 42, 176,
    175, 62, 254, 4, 140, 231, 229, 152, 50, 149, 211, 246, 74, 232, 166, 234,
    233, 243, 213, 47, 112, 32, 242, 31, 5, 103, 173, 85, 16, 206, 205, 227,
    39, 59, 218, 186, 215, 194, 38, 212, 145, 29, 210, 28, 34, 51, 248, 250,
    241, 90, 239, 207, 144, 182, 139, 181, 189, 192, 191, 8, 151, 30, 108, 226,
    97, 224, 198, 193, 89, 171, 187, 88, 222, 95, 223, 96, 121, 126, 178, 138,
    71, 241, 180, 230, 11, 106, 114, 72, 133, 78, 158, 235, 226, 248, 148, 83,
    224, 187, 160, 2, 232, 90, 9, 171, 219, 227, 186, 198, 124, 195, 16, 221,
    57, 5, 150, 48, 245, 55, 96, 130, 140, 201, 19, 74, 107, 29, 243, 251,
    143, 38, 151, 202, 145, 23, 1, 196, 50, 45, 110, 49, 149, 255, 217, 35,
    209, 0, 94, 121, 220, 68, 59, 26, 40, 197, 97, 87, 32, 144, 61, 131,
    185, 67, 190, 103, 210, 70, 66, 118, 192, 109, 91, 126, 178, 15, 22, 41,
    60, 169, 3, 84, 13, 218, 93, 223, 246, 183, 199, 98, 205, 141, 6, 211,
    105, 92, 134, 214, 20, 247, 165, 102, 117, 172, 177, 233, 69, 33, 112, 12,
    135, 159, 116, 164, 34, 76, 111, 191, 31, 86, 170, 46, 179, 120, 51, 80,
    176, 163, 146, 188, 207, 25, 28, 167, 99, 203, 30, 77, 62, 75, 27, 155,
    79, 231, 240, 238, 173, 58, 181, 89, 4, 234, 64, 85, 37, 81, 229, 122,
    137, 56, 104, 82, 123, 252, 39, 174, 215, 189, 250, 7, 244, 204, 142, 95,
    239, 53, 156, 132, 43, 21, 213, 119, 52, 73, 182, 18, 10, 127, 113, 136,
    253, 157, 24, 65, 125, 147, 216, 88, 44, 206, 254, 36, 175, 222, 184, 54,
    200, 161, 128, 166, 153, 152, 168, 47, 14, 129, 101, 115, 228, 194, 162, 138,
    212, 225, 17, 208, 8, 139, 42, 242, 237, 154, 100, 63, 193, 108, 249, 236,
])

crc = lambda b: zlib.crc32(b, 0xFFFFFFFF) ^ 0xFFFFFFFF
sig = lambda ib, bid: ((ib ^ bid) >> 16 ^ (ib ^ bid)) & 0xFFFF

args = sys.argv[1:]
data = bytearray(open(args[0], 'rb').read())
version = struct.unpack_from('<H', data, 10)[0]
if version in (14, 15):
    L = dict(page=512, counts=496, cfmt='<BBBB', trailer=500, w=4, q='<I', btrail=12, align=64,
             bid_at=4, crc_at=8, slh=4, roots=(0xB8, 0xBC, 0xC0, 0xC4), crypt=0x1CD)
elif version == 36:
    L = dict(page=4096, counts=4056, cfmt='<HHBB', trailer=4072, w=8, q='<Q', btrail=24, align=512,
             bid_at=8, crc_at=4, slh=8, roots=(0xD8, 0xE0, 0xE8, 0xF0), crypt=0x201)
else:
    L = dict(page=512, counts=488, cfmt='<BBBB', trailer=496, w=8, q='<Q', btrail=16, align=64,
             bid_at=8, crc_at=4, slh=8, roots=(0xD8, 0xE0, 0xE8, 0xF0), crypt=0x201)
W, Q, PAGE = L['w'], L['q'], L['page']


def word(b, at):
    return struct.unpack_from(Q, b, at)[0]


def page_fields(ib):
    n, nmax, size, level = struct.unpack_from(L['cfmt'], data, ib + L['counts'])
    return n, nmax, size, level


def seal_page(ib, bid, ptype):
    t = ib + L['trailer']
    if W == 4:
        struct.pack_into('<BBHII', data, t, ptype, ptype, sig(ib, bid), bid, crc(data[ib:t]))
    else:
        struct.pack_into('<BBHIQ', data, t, ptype, ptype, sig(ib, bid), crc(data[ib:t]), bid)


def page_bid(ib):
    t = ib + L['trailer']
    return struct.unpack_from('<I', data, t + 4)[0] if W == 4 else struct.unpack_from('<Q', data, t + 8)[0]


def leaves(ib):
    """(page ib, entry offset) of every leaf entry under page ib."""
    n, _, size, level = page_fields(ib)
    for i in range(n):
        e = ib + i * size
        if level:
            yield from leaves(word(data, e + 2 * W))
        else:
            yield ib, e


def filter_tree(ib, ptype, keep, fix):
    """Rewrites page ib without the leaf entries keep() refuses; fix(e) may
    change an entry kept. Returns the page's new entry count."""
    n, nmax, size, level = page_fields(ib)
    kept = []
    for i in range(n):
        e = bytearray(data[ib + i * size:ib + (i + 1) * size])
        if level:
            child = word(e, 2 * W)
            if filter_tree(child, ptype, keep, fix) == 0:
                continue
            e[0:W] = data[child:child + W]  # the child's first key now
        else:
            if not keep(e):
                continue
            fix(e)
        kept.append(bytes(e))
    body = b''.join(kept)
    data[ib:ib + L['counts']] = body + bytes(L['counts'] - len(body))
    struct.pack_into(L['cfmt'], data, ib + L['counts'], len(kept), nmax, size, level)
    seal_page(ib, page_bid(ib), ptype)
    return len(kept)


nbt_bid, nbt_ib, bbt_bid, bbt_ib = (word(data, a) for a in L['roots'])
blocks = {}  # bid & ~1 -> (ib, cb, inflated, entry offset)
for p, e in leaves(bbt_ib):
    bid, ib, cb = word(data, e), word(data, e + W), struct.unpack_from('<H', data, e + 2 * W)[0]
    inflated = struct.unpack_from('<H', data, e + 2 * W + 2)[0] if version == 36 else cb
    blocks[bid & ~1] = (ib, cb, inflated, e)
messages = []
for p, e in leaves(nbt_ib):
    nid, bd, bs = word(data, e), word(data, e + W), word(data, e + 2 * W)
    if nid & 0x1F == 0x04:
        messages.append((nid, bd, bs))

if '--list' in args:
    for nid, bd, bs in messages:
        print('%#x %#x %#x' % (nid, bd, bs))
    sys.exit(0)


def block_bytes(bid):
    ib, cb, inflated, _ = blocks[bid & ~1]
    b = bytes(data[ib:ib + cb])
    if inflated != cb:
        b = zlib.decompress(b)
    return b


def refs_of(bid, out):
    """Every block id the data or subnode tree at bid uses, bid first."""
    if bid == 0 or bid & ~1 not in blocks:
        return
    out.append(bid & ~1)
    if not bid & 2:
        return
    b = block_bytes(bid)
    btype, level, n = b[0], b[1], struct.unpack_from('<H', b, 2)[0]
    if btype == 1:
        for i in range(n):
            refs_of(word(b, 8 + i * W), out)
    elif btype == 2:
        step = 3 * W if level == 0 else 2 * W
        for i in range(n):
            e = L['slh'] + i * step
            if level == 0:
                refs_of(word(b, e + W), out)
                refs_of(word(b, e + 2 * W), out)
            else:
                refs_of(word(b, e + W), out)


which = next((a.split('=', 1)[1] for a in args if a.startswith('--delete=')), None)
if which is None and '--delete' in args:
    which = args[args.index('--delete') + 1]
gone = messages if which == 'all' else [m for m in messages if which and '%#x' % m[0] in which.split(',')]
if which and which != 'all':
    unknown = set(which.split(',')) - {'%#x' % m[0] for m in messages}
    if unknown:
        sys.exit('deleted_store.py: not message nodes of %s: %s' % (sys.argv[1], ', '.join(sorted(unknown))))
used = {}
dropped = set()
for nid, bd, bs in gone:
    ids = []
    refs_of(bd, ids)
    refs_of(bs, ids)
    for b in ids:
        used[b] = used.get(b, 0) + 1
gone_nids = {nid for nid, _, _ in gone}

if gone:
    filter_tree(nbt_ib, 0x81, lambda e: word(e, 0) not in gone_nids, lambda e: None)
    cref_at = 2 * W + (4 if version == 36 else 2)

    def drop(e):
        bid = word(e, 0) & ~1
        if bid not in used:
            return True
        # A block in use has a count of 2 or more: the index's own
        # reference and one for each user (2 in every block of the real
        # stores the tests read). It goes at 1.
        kept = struct.unpack_from('<H', e, cref_at)[0] - used[bid] > 1
        if not kept:
            dropped.add(bid)
        return kept

    def lower(e):
        bid = word(e, 0) & ~1
        if bid in used:
            struct.pack_into('<H', e, cref_at, struct.unpack_from('<H', e, cref_at)[0] - used[bid])

    filter_tree(bbt_ib, 0x80, drop, lower)

if '--cyclic' in args:
    R = CRYPT[:256]; S = CRYPT[256:512]; I = CRYPT[512:]
    for bid, (ib, cb, inflated, _) in blocks.items():
        if bid & 2:
            continue
        b = bytearray(I[x] for x in data[ib:ib + cb])  # the permutation undone
        w = ((bid & 0xFFFFFFFF) ^ ((bid & 0xFFFFFFFF) >> 16)) & 0xFFFF
        for i in range(cb):
            x = (b[i] + (w & 0xFF)) & 0xFF
            x = R[x]
            x = (x + (w >> 8)) & 0xFF
            x = S[x]
            x = (x - (w >> 8)) & 0xFF
            x = I[x]
            b[i] = (x - (w & 0xFF)) & 0xFF
            w = (w + 1) & 0xFFFF
        data[ib:ib + cb] = b
        span = (cb + L['btrail'] + L['align'] - 1) // L['align'] * L['align']
        struct.pack_into('<I', data, ib + span - L['btrail'] + L['crc_at'], crc(bytes(b)))
    data[L['crypt']] = 2
    struct.pack_into('<I', data, 4, crc(bytes(data[8:0x1DF])))
    if W == 8:
        struct.pack_into('<I', data, 0x20C, crc(bytes(data[8:0x20C])))

open(args[1], 'wb').write(data)
for nid, bd, bs in gone:
    print('%#x %#x %#x' % (nid, bd, bs if (bs & ~1) in dropped else 0))
