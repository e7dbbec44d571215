#!/usr/bin/env python3
"""End to end: stores scattered over images built to test what a rebuild
may be trusted with (tests/scatter.py), carved with `pstfind --carve`.

    rebuild_trust_test.py PSTFIND FIXTURES CASE

Every store the report gives is judged the same way: one it reports whole
(every block and message verified, no page lost, nothing another store's)
must be its original byte for byte in every page and block, and readpst
must extract from it what it extracts from the original; one not whole
must be counted as an independent walk of the file as written counts it
(tests/store_walk.py); and every block that verifies in a copy whose
original is known, listed or not (mail deleted, earlier versions), must
be the original's. Each case then checks what it is about:

  versions     enron.pst and a version of it whose blocks that straddle
               enron's cuts hold other bytes (checksums and trailers
               sound), both in 14 fragments of 4 KiB, interleaved
  forged       enron.pst in 14 fragments, a forged copy of a block that
               straddles a cut planted before the real one
  lost-pages   enron.pst scattered, 100 KiB of it overwritten: B-tree
               pages lost with blocks
  many-stores  160 small stores (80 copies each of two), then enron.pst
  two-copies   two copies of enron.pst interleaved: each one's byte runs
               where its own bytes lay
  leftover     enron.pst whole, and its first 2 MiB elsewhere
  split        enron.pst in 512-byte clusters, 3,000 fragments: every block
               over two fragments put together
  unaligned    enron.pst in fragments off the 512-byte boundaries
  ansi         the two real ANSI stores in 512-byte clusters, interleaved
  ost          the two real offline stores (4 KiB pages, compressed
               blocks) in 4 KiB clusters, interleaved
  unlisted-forged  enron.pst with every message deleted, scattered, every
               cluster between its pieces filled with forged blocks
               (checksums that match, ids it could have, signatures at
               random): every block it holds back, listed or not
  unlisted-twice   the same, one of its fragments that holds only blocks
               its index does not list present twice: neither taken
  unlisted-two two stores with every message deleted interleaved, the
               same ids at the same offsets, their unlisted blocks
               different: neither takes the other's
  unlisted-moved   the same, one fragment that holds only blocks its index
               does not list gone from its place and found elsewhere (as a
               forged one would be): the messages read from it come back
               marked as placed by trailers alone, the stretch reported,
               the store's counts as when it lay in place
  unlisted-short   the same in 30 fragments, where one fragment starts with
               a single block the index does not list: a message lost that
               way is said in the note, never silently

KEEP_WORK=1 keeps the images and carves and names their folder. Exits 77
(skipped) when a tool or a fixture is missing (a fixture fails under CI).
"""
import atexit
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import scatter  # noqa: E402

pstfind, fixtures, case = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
data = os.path.join(here, 'data')
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
P = '{urn:pstfind:carve-report:1}'


def fail(why):
    print('FAIL: %s: %s' % (case, why), file=sys.stderr)
    sys.exit(1)


def skip(why):
    print('SKIP: %s: %s' % (case, why), file=sys.stderr)
    sys.exit(77)


def ok(what):
    print('ok: %s: %s' % (case, what))


for tool in ('readpst',):
    if shutil.which(tool) is None:
        skip('%s is not installed (Debian: pst-utils)' % tool)


def fixture(name):
    path = os.path.join(fixtures, name)
    if not os.path.exists(path):
        if os.environ.get('CI'):
            fail('%s is missing (tests/fetch_fixtures.sh)' % path)
        skip('%s is missing: run tests/fetch_fixtures.sh' % path)
    return open(path, 'rb').read()


work = tempfile.mkdtemp(prefix='pstfind-trust.')
os.chdir(work)


@atexit.register
def remove_work():
    # Kept with KEEP_WORK=1, for a look at what failed.
    os.chdir('/')
    if os.environ.get('KEEP_WORK'):
        print('kept %s' % work, file=sys.stderr)
    else:
        shutil.rmtree(work, ignore_errors=True)


def readpst_text(path):
    """What readpst extracts, as one text, with what differs from run to
    run made equal (as store_lib.sh does)."""
    out = tempfile.mkdtemp(dir=work)
    r = subprocess.run(['readpst', '-D', '-o', out, path], capture_output=True)
    text = ['status %d' % r.returncode]
    for d, _, files in sorted(os.walk(out)):
        for f in sorted(files):
            p = os.path.join(d, f)
            name = re.sub(r'i[0-9]+\.ics', 'iN.ics', os.path.relpath(p, out))
            body = open(p, 'rb').read()
            body = re.sub(rb'iamunique-[^_]*_', b'iamunique-N_', body)
            body = re.sub(rb'(?m)^DTSTAMP:.*\n', b'', body)
            text.append('== ' + name)
            text.append(body.decode('latin-1'))
    shutil.rmtree(out)
    return '\n'.join(text)


def readers_agree(original, copy, what):
    a = os.path.join(work, 'original.pst')
    open(a, 'wb').write(original)
    # readpst now and then extracts a message differently from one run to
    # the next, byte-identical input and all: one of three must agree.
    for _ in range(3):
        if readpst_text(a) == readpst_text(copy):
            return
    fail('readpst extracts different mail from %s than from its original' % what)


def carve(image, *options):
    path = os.path.join(work, 'disk.img')
    open(path, 'wb').write(image)
    out = os.path.join(work, 'out')
    shutil.rmtree(out, ignore_errors=True)
    r = subprocess.run([pstfind, '--carve', out, *options, path], capture_output=True, text=True)
    if r.returncode != 0:
        fail('pstfind --carve exited with %d: %s' % (r.returncode, r.stderr))
    return out, report(out)


def report(out):
    stores = {}
    for fo in ET.parse(os.path.join(out, 'report.xml')).getroot().iter(D + 'fileobject'):
        hit = fo.find(P + 'hit')
        st = hit.find(P + 'store') if hit is not None else None
        if st is None:
            continue
        runs = [tuple(int(r.get(k)) for k in ('file_offset', 'img_offset', 'len')) for r in fo.iter(D + 'byte_run')
                if r.get('file_offset') is not None]
        stores[int(hit.get('position'))] = {
            'attrs': dict(st.attrib), 'note': st.findtext(P + 'note') or '', 'runs': runs,
            'file': os.path.join(out, fo.findtext(D + 'filename'))}
    return stores


def counts(s):
    a = s['attrs']
    return tuple(int(a.get(k, -1)) for k in ('messages_verified', 'messages_listed', 'blocks_verified',
                                              'blocks_listed', 'pages_verified', 'pages_listed'))


def reported_whole(s):
    a = s['attrs']
    mv, ml, bv, bl, pv, pl = counts(s)
    return mv == ml and bv == bl and pv == pl and 'btrees_whole' not in a and 'leftover_of' not in a \
        and 'borrowed' not in a


def walk(path):
    r = subprocess.run([sys.executable, os.path.join(here, 'store_walk.py'), '--all', path], capture_output=True, text=True)
    if r.returncode != 0:
        fail('store_walk.py %s: %s' % (path, r.stderr))
    return r.stdout.split()


def same_pages_and_blocks(original, copy):
    pages, blocks, _ = scatter.tree(original)
    bad = [ib for ib, n in pages if copy[ib:ib + n] != original[ib:ib + n]]
    bad += [ib for _, ib, _, n in blocks if copy[ib:ib + n] != original[ib:ib + n]]
    return bad


def verifying_blocks(data):
    """Every block of a store whose trailer fits its offset and whose
    checksum matches, listed or not: {offset: bytes}. Versions 14, 15, 23
    and 36."""
    version = struct.unpack_from('<H', data, 10)[0]
    trailer, align = (12, 64) if version in (14, 15) else (24, 512) if version == 36 else (16, 64)
    out = {}
    for end in range(align, len(data) + 1, align):
        if version in (14, 15):
            cb, sig, bid, crc = struct.unpack_from('<HHII', data, end - trailer)
        else:
            cb, sig, crc, bid = struct.unpack_from('<HHIQ', data, end - trailer)
        span = (cb + trailer + align - 1) // align * align
        ib = end - span
        if bid == 0 or cb == 0 or ib < 0 or sig != ((ib ^ bid) >> 16 ^ (ib ^ bid)) & 0xFFFF:
            continue
        if zlib.crc32(data[ib:ib + cb], 0xFFFFFFFF) ^ 0xFFFFFFFF == crc:
            out[ib] = data[ib:end]
    return out


def unlisted_of(store):
    """The blocks of a store that its index does not list: {offset: bytes}."""
    _, blocks, _ = scatter.tree(store)
    listed = {ib for _, ib, _, _ in blocks}
    return {ib: b for ib, b in verifying_blocks(store).items() if ib not in listed}


def judge(stores, originals):
    """Every store reported: whole ones are their original, the others are
    counted as the walk of their file counts; no block in a copy whose
    original is known is another's."""
    for pos, s in stores.items():
        copy = open(s['file'], 'rb').read()
        if pos in originals:
            bad = [ib for ib, b in verifying_blocks(copy).items() if originals[pos][ib:ib + len(b)] != b]
            if bad:
                fail('the store at %d holds %d blocks that are not its original\'s, first at %d' % (pos, len(bad), bad[0]))
        mv, ml, bv, bl, pv, pl = counts(s)
        w = walk(s['file'])
        plus = '+' if s['attrs'].get('btrees_whole') == 'no' else ''
        want = ['%d/%d' % (mv, ml), '%d/%d' % (bv, bl), '%d/%d' % (pv, pl)]
        got = [x.rstrip('+') for x in w]
        if got != want or (plus and not any(x.endswith('+') for x in w[:2])):
            fail('the store at %d: the report counts %s, an independent walk of %s %s' % (pos, want, s['file'], w))
        if reported_whole(s):
            if pos not in originals:
                fail('the store at %d is reported whole and has no original here' % pos)
            bad = same_pages_and_blocks(originals[pos], copy)
            if bad:
                fail('the store at %d is reported whole but %d pages and blocks differ from its original, first at %d'
                     % (pos, len(bad), bad[0]))
            readers_agree(originals[pos], s['file'], 'the store at %d' % pos)


def runs_in_pieces(s, pieces, what):
    """Each byte run lies in one piece of the store, at that piece's place."""
    for fo, io, n in s['runs']:
        if not any(f <= fo and fo + n <= f + m and io - fo == i - f for f, i, m in pieces):
            fail('%s: the byte run (%d, %d, %d) is not where its bytes lay' % (what, fo, io, n))


def all_rebuilt_whole(stores, layout, originals, what):
    """Every store of layout judged, rebuilt whole, its byte runs where its
    own bytes lay."""
    judge(stores, {pos: o for (pos, _), o in zip(layout, originals)})
    for pos, pieces in layout:
        s = stores[pos]
        if s['attrs']['recovery'] != 'rebuilt' or not reported_whole(s):
            fail('%s at %d: %s %s' % (what, pos, s['attrs'], s['note']))
        runs_in_pieces(s, pieces, '%s at %d' % (what, pos))


def straddlers(store, pieces):
    """The blocks of store that lie over two of its pieces."""
    _, blocks, _ = scatter.tree(store)
    return [b for b in blocks if scatter.fragments_spanned(b[1], b[3], pieces) == 2]


def with_mail_deleted(name):
    """A real store with every message deleted as the client deletes them
    (deleted_store.py)."""
    fixture(name)
    out = os.path.join(work, 'deleted.pst')
    r = subprocess.run([sys.executable, os.path.join(here, 'deleted_store.py'), os.path.join(fixtures, name), out,
                        '--delete', 'all'], capture_output=True, text=True)
    if r.returncode != 0:
        fail('deleted_store.py: %s' % r.stderr)
    return open(out, 'rb').read()


def forged_blocks(rng, n, top_bid):
    """n bytes of Unicode blocks back to back: random bytes whose checksums
    match, ids up to top_bid, signatures drawn at random; random bytes fill
    what is left."""
    out = bytearray()
    while n - len(out) >= 128:
        cb = rng.randrange(48, min(4000, n - len(out) - 16))
        span = (cb + 16 + 63) // 64 * 64
        data = rng.randbytes(cb) + bytes(span - cb - 16)
        out += data + struct.pack('<HHIQ', cb, rng.randrange(65536), zlib.crc32(data[:cb], 0xFFFFFFFF) ^ 0xFFFFFFFF,
                                  rng.randrange(4, top_bid, 4))
    return bytes(out) + rng.randbytes(n - len(out))


def unlisted_note(s):
    """What the note says of the runs of blocks the index does not list:
    (placed, left out where another fits)."""
    placed = re.search(r'(\d+) runs? of them placed', s['note'])
    twice = re.search(r'(\d+) runs? of blocks its index does not list fits? where another run fits too', s['note'])
    return int(placed.group(1)) if placed else 0, int(twice.group(1)) if twice else 0


rng = random.Random(26)

if case == 'versions':
    enron = fixture('enron.pst')
    cuts = sorted(rng.sample(range(1, (len(enron) + 4095) // 4096), 13))
    img0, layout0 = scatter.scatter([enron], 4096, 14, 1, cuts=[cuts])
    other = bytearray(enron)
    _, _, trailer = scatter.tree(enron)
    altered = straddlers(enron, layout0[0][1])
    if len(altered) < 5:
        fail('only %d blocks straddle the cuts' % len(altered))
    for bid, ib, cb, span in altered:
        for k in range(ib + 16, ib + min(cb, 64)):
            other[k] ^= 0x5A
        scatter.reseal_block(other, ib, cb, span, trailer)
    other = bytes(other)
    # The other version cut elsewhere: its copies of those blocks lie whole.
    other_cuts = sorted(rng.sample(range(1, (len(enron) + 4095) // 4096), 13))
    image, layout = scatter.scatter([enron, other], 4096, 14, 2, cuts=[cuts, other_cuts])
    out, stores = carve(image)
    judge(stores, {layout[0][0]: enron, layout[1][0]: other})
    s = stores[layout[0][0]]
    copy = open(s['file'], 'rb').read()
    took = [ib for _, ib, _, n in altered if copy[ib:ib + n] == other[ib:ib + n]]
    if took:
        fail('enron.pst took the other version\'s block at %d' % took[0])
    if not reported_whole(s) and int(s['attrs'].get('ambiguous', 0)) == 0:
        fail('enron.pst is not whole and nothing is said ambiguous: %s %s' % (s['attrs'], s['note']))
    ok('%d blocks with another version beside them: enron.pst %s, the other version %s' % (
        len(altered), 'whole' if reported_whole(s) else 'not whole, %s ambiguous' % s['attrs'].get('ambiguous'),
        'whole' if reported_whole(stores[layout[1][0]]) else 'not whole'))

elif case == 'forged':
    enron = fixture('enron.pst')
    image, layout = scatter.scatter([enron], 4096, 14, 3)
    pos, pieces = layout[0]
    bid, ib, cb, span = straddlers(enron, pieces)[0]
    _, _, trailer = scatter.tree(enron)
    forged = bytearray(enron[ib:ib + span])
    forged[:cb] = bytes(rng.randrange(256) for _ in range(cb))
    block = bytearray(enron)
    block[ib:ib + span] = forged
    scatter.reseal_block(block, ib, cb, span, trailer)
    forged = bytes(block[ib:ib + span])
    # Planted at a 4 KiB boundary before the store's first piece.
    at = (min(i for _, i, _ in pieces) // 4096 - 3) * 4096 + 512
    image = image[:at] + forged + image[at + span:]
    out, stores = carve(image)
    judge(stores, {pos: enron})
    s = stores[pos]
    copy = open(s['file'], 'rb').read()
    if copy[ib:ib + span] == forged:
        fail('the forged block was taken')
    if not reported_whole(s):
        fail('enron.pst is not whole beside one forged block: %s %s' % (s['attrs'], s['note']))
    ok('a forged block planted before the real one, which straddles a cut: the real one taken, enron.pst whole')

elif case == 'lost-pages':
    enron = fixture('enron.pst')
    pages, _, _ = scatter.tree(enron)
    # 100 KiB from just before a leaf page of the block B-tree.
    leaf = sorted(ib for ib, _ in pages)[len(pages) // 2]
    damaged = bytearray(enron)
    damaged[leaf - 4096:leaf - 4096 + 102400] = rng.randbytes(102400)
    image, layout = scatter.scatter([bytes(damaged)], 4096, 14, 4)
    pos = layout[0][0]
    out, stores = carve(image)
    judge(stores, {pos: enron})
    s = stores[pos]
    if reported_whole(s) or int(s['attrs'].get('pages_lost', 0)) == 0 or 'not counted' not in s['note']:
        fail('pages were lost and the report says %s: %s' % (s['attrs'], s['note']))
    ok('B-tree pages lost: %s pages lost said, %s/%s messages, counted as an independent walk counts them'
       % (s['attrs']['pages_lost'], s['attrs']['messages_verified'], s['attrs']['messages_listed']))

elif case == 'many-stores':
    enron = fixture('enron.pst')
    small = [open(os.path.join(data, n), 'rb').read() for n in ('dist-list.pst', 'passworded.pst')]
    before, layouts = b'', []
    for k in range(160):
        img, lay = scatter.scatter([small[k % 2]], 4096, 3, 100 + k, gap=(1, 4), tail=4096)
        layouts.append((len(before) + lay[0][0], small[k % 2]))
        before += img
    image, layout = scatter.scatter([enron], 4096, 14, 5, before=before)
    out, stores = carve(image)
    pos = layout[0][0]
    s = stores.get(pos)
    if s is None or not reported_whole(s):
        fail('enron.pst after 160 small stores: %s %s' % (s and s['attrs'], s and s['note']))
    judge({pos: s, layouts[0][0]: stores[layouts[0][0]], layouts[-1][0]: stores[layouts[-1][0]]},
          {pos: enron, layouts[0][0]: layouts[0][1], layouts[-1][0]: layouts[-1][1]})
    whole = sum(reported_whole(stores[p]) for p, _ in layouts)
    ok('enron.pst whole after 160 small stores in 3 fragments each (%d of them whole)' % whole)

elif case == 'two-copies':
    enron = fixture('enron.pst')
    image, layout = scatter.scatter([enron, enron], 4096, 14, 6)
    out, stores = carve(image)
    judge(stores, {layout[0][0]: enron, layout[1][0]: enron})
    for pos, pieces in layout:
        s = stores[pos]
        if not reported_whole(s):
            fail('a copy of enron.pst is not whole: %s %s' % (s['attrs'], s['note']))
        runs_in_pieces(s, pieces, 'the copy at %d' % pos)
    ok('two copies interleaved: each whole, %s byte runs each where its own bytes lay'
       % ' and '.join(str(len(stores[p]['runs'])) for p, _ in layout))

elif case == 'leftover':
    enron = fixture('enron.pst')
    whole_at, head_at = 1 << 20, (1 << 20) + len(enron) + 3 * 65536
    image = rng.randbytes(whole_at) + enron + rng.randbytes(3 * 65536) + enron[:2 << 20] + rng.randbytes(1 << 20)
    out, stores = carve(image)
    judge(stores, {whole_at: enron})
    s = stores[head_at]
    if s['attrs'].get('leftover_of') != str(whole_at) or reported_whole(s):
        fail('the first 2 MiB of a copy: %s %s' % (s['attrs'], s['note']))
    if not reported_whole(stores[whole_at]):
        fail('the whole store: %s' % stores[whole_at]['attrs'])
    ok('a store\'s first 2 MiB beside it whole: a leftover of it, %s/%s blocks of its own'
       % (s['attrs']['blocks_verified'], s['attrs']['blocks_listed']))

elif case == 'split':
    enron = fixture('enron.pst')
    image, layout = scatter.scatter([enron], 512, 3000, 5)
    pos, pieces = layout[0]
    out, stores = carve(image)
    judge(stores, {pos: enron})
    s = stores[pos]
    copy = open(s['file'], 'rb').read()
    good, bad = scatter.recoverable(enron, pieces)
    two = straddlers(enron, pieces)
    lost = [ib for ib, n in good if copy[ib:ib + n] != enron[ib:ib + n]]
    if lost:
        fail('%d blocks that the fragments of their bytes are known for are lost, the first at %d' % (len(lost), lost[0]))
    m = re.search(r'(\d+) blocks? (?:was|were) found only in part', s['note'])
    if m is None or int(m.group(1)) != len(bad):
        fail('%d blocks lie over three or more fragments, or fill one alone with their first bytes; the note says: %s'
             % (len(bad), s['note']))
    ok('%d blocks over two fragments: %d put together, %d whose first fragment holds nothing else of the store left '
       'out and said, with %d over three or more' % (len(two), len([1 for b in two if (b[1], b[3]) in set(good)]),
                                                     len([1 for b in two if (b[1], b[3]) in set(bad)]),
                                                     len(bad) - len([1 for b in two if (b[1], b[3]) in set(bad)])))

elif case == 'unaligned':
    enron = fixture('enron.pst')
    image, layout = scatter.scatter([enron], 4096, 14, 7)
    image = rng.randbytes(100) + image
    pos = layout[0][0] + 100
    out, stores = carve(image)
    judge(stores, {})
    s = stores[pos]
    if reported_whole(s) or 'off a 512-byte boundary' not in s['note']:
        fail('fragments off the 512-byte boundaries: %s %s' % (s['attrs'], s['note']))
    ok('fragments off the sector boundaries: not whole, and the note says why')

elif case == 'ansi':
    ansi = [open(os.path.join(data, n), 'rb').read() for n in ('test_ansi.pst', 'sample2.pst')]
    # 512-byte clusters, 24 fragments each, cut where every block can be put
    # back (none over three fragments): both must come back whole.
    for seed in range(8, 1000):
        image, layout = scatter.scatter(ansi, 512, 24, seed)
        if all(not scatter.recoverable(st, pieces)[1] for st, (_, pieces) in zip(ansi, layout)):
            break
    out, stores = carve(image)
    all_rebuilt_whole(stores, layout, ansi, 'the ANSI store')
    ok('two real ANSI stores in 512-byte clusters, 24 fragments each, interleaved: both rebuilt whole, %d blocks '
       'over two fragments put together' % sum(len(straddlers(st, p)) for st, (_, p) in zip(ansi, layout)))

elif case == 'ansi-large':
    # enron.pst written again as an ANSI store (ansi_store.py: readpst reads
    # it as the original), 53 times the real ANSI stores' size: in 4 KiB
    # clusters, 14 fragments, among the two real ones, all three must come
    # back whole. Then with every message deleted (deleted_store.py), in 14
    # fragments: its deleted mail all given back, as from the store whole.
    fixture('enron.pst')
    big = os.path.join(work, 'enron-ansi.pst')
    r = subprocess.run([sys.executable, os.path.join(here, 'ansi_store.py'), os.path.join(fixtures, 'enron.pst'), big],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail('ansi_store.py: %s' % r.stderr)
    readers_agree(fixture('enron.pst'), big, 'enron.pst written as an ANSI store')
    stores_in = [open(big, 'rb').read()] + [open(os.path.join(data, n), 'rb').read() for n in ('test_ansi.pst', 'sample2.pst')]
    image, layout = scatter.scatter(stores_in, 4096, 14, 11)
    out, stores = carve(image)
    all_rebuilt_whole(stores, layout, stores_in, 'the ANSI store')
    # In 512-byte clusters, 3,000 fragments: every block the neighbours can
    # place is put together, and no other (judge checks the counts against
    # a walk of the copy, and each block against the original).
    image, layout = scatter.scatter(stores_in[:1], 512, 3000, 5)
    out, stores = carve(image)
    judge(stores, {layout[0][0]: stores_in[0]})
    good, bad = scatter.recoverable(stores_in[0], layout[0][1])
    a = stores[layout[0][0]]['attrs']
    if int(a['blocks_verified']) != len(good) or int(a.get('missing', 0)) != len(bad):
        fail('in 3,000 fragments of 512 bytes: %s blocks verify and %s are missing, where %d can be put back and %d '
             'cannot' % (a['blocks_verified'], a.get('missing'), len(good), len(bad)))
    gone = os.path.join(work, 'enron-ansi-deleted.pst')
    r = subprocess.run([sys.executable, os.path.join(here, 'deleted_store.py'), big, gone, '--delete', 'all'],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail('deleted_store.py: %s' % r.stderr)
    deleted = open(gone, 'rb').read()

    def given_back(image):
        out, _ = carve(image)
        dm = ET.parse(os.path.join(out, 'report.xml')).getroot().find('.//' + P + 'deleted_mail')
        return int(dm.get('messages')) if dm is not None else -1

    whole = given_back(deleted)
    image, layout = scatter.scatter([deleted], 4096, 14, 12)
    scattered = given_back(image)
    if whole != 71 or scattered != whole:
        fail('deleted messages given back: %d from the store whole, %d from its 14 fragments, of 71' % (whole, scattered))
    ok('enron.pst as an ANSI store (%d bytes) in 14 fragments among the two real ones: all three rebuilt whole; in '
       '3,000 of 512 bytes, the %d blocks that can be put back are; with every message deleted, 71 of 71 given back '
       'from 14 fragments' % (len(stores_in[0]), len(good)))

elif case == 'ost':
    osts = [fixture(n) for n in ('pstextractortest@outlook.com.ost', 'pstextractortestpdf@outlook.com.ost')]
    image, layout = scatter.scatter(osts, 4096, 21, 9)
    out, stores = carve(image, '--ost')
    all_rebuilt_whole(stores, layout, osts, 'the offline store')
    ok('two real offline stores in 4 KiB clusters, 21 fragments each, interleaved: both rebuilt whole')

elif case == 'stop':
    # A store that declares 1 GiB, in fragments on a sparse image of 1 GiB
    # and a bit: its rebuilt copy takes seconds to hash. A stop signal a
    # second after the copy appears ends the run at once: the report
    # closed as stopped, the carve as it was, no copy left behind.
    small = bytearray(open(os.path.join(data, 'dist-list.pst'), 'rb').read())
    declared = 1 << 30
    struct.pack_into('<Q', small, 0xB8, declared)
    scatter.reseal_header(small)
    image, layout = scatter.scatter([bytes(small)], 4096, 3, 10)
    pos = layout[0][0]
    path = os.path.join(work, 'disk.img')
    with open(path, 'wb') as f:
        f.write(image)
        f.truncate(pos + declared + 4096)
    out = os.path.join(work, 'out')
    import signal
    import time
    p = subprocess.Popen([pstfind, '--carve', out, path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    copy = os.path.join(out, '.%d.pst.rebuilding' % pos)
    deadline = time.monotonic() + 300
    while not os.path.exists(copy) and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    if not os.path.exists(copy):
        fail('no copy appeared (the run ended with %s)' % p.poll())
    time.sleep(1)
    p.send_signal(signal.SIGINT)
    sent = time.monotonic()
    p.wait()
    took = time.monotonic() - sent
    if p.returncode != -signal.SIGINT:
        fail('the run ended with %d, not by SIGINT: %s' % (p.returncode, p.stderr.read().decode()))
    # A second is the promise; more than three means it waited for the hash.
    if took > 3:
        fail('the run ended %.1f s after the stop signal' % took)
    root = ET.parse(os.path.join(out, 'report.xml')).getroot()
    end = next(root.iter(P + 'run')).get('end')
    s = report(out)[pos]
    if end != 'stopped' or s['attrs']['recovery'] != 'contiguous' or 'stopped' not in s['note']:
        fail('the report says the run %s, the store %s: %s' % (end, s['attrs'], s['note']))
    # Its carve, held for the rebuild, is hashed once it is known to stay:
    # a stop comes first, and the report says it was not.
    if 'not hashed' not in s['note']:
        fail('the report does not say that the carve was not hashed: %s' % s['note'])
    if os.path.exists(copy) or os.path.getsize(s['file']) != declared:
        fail('the copy is left behind, or the carve is not as it was')
    with open(s['file'], 'rb') as f, open(path, 'rb') as img:
        img.seek(pos)
        if f.read(1 << 20) != img.read(1 << 20):
            fail('the carve is not the image\'s bytes from the header on')
    ok('stopped while the rebuilt copy of a 1 GiB store was hashed: ended in %.2f s, the report says stopped, '
       'the carve as it was' % took)

elif case == 'stop-kept':
    # A store that declares 1 GiB, where it lies but for a block and a
    # B-tree page overwritten: the rebuild does no better, so its carve
    # stays, and is hashed then, by reading it back (a second or two). A
    # stop meanwhile ends the run at once: the carve reported without
    # digests, saying why, each sentence of its note once.
    import signal
    import time
    small = bytearray(open(os.path.join(data, 'dist-list.pst'), 'rb').read())
    pages, blocks, _ = scatter.tree(bytes(small))
    rng = random.Random(7)
    _, ib, _, span = blocks[len(blocks) // 2]
    small[ib:ib + span] = rng.randbytes(span)
    leaf = sorted(p for p, _ in pages)[-1]
    small[leaf:leaf + 512] = rng.randbytes(512)
    declared = 1 << 30
    struct.pack_into('<Q', small, 0xB8, declared)
    scatter.reseal_header(small)
    pos = 1 << 20
    path = os.path.join(work, 'disk.img')
    with open(path, 'wb') as f:
        f.write(rng.randbytes(pos))
        f.write(small)
        f.truncate(pos + declared + 4096)
    out = os.path.join(work, 'out')
    carve_name = os.path.join(out, '%d.pst' % pos)
    p = subprocess.Popen([pstfind, '--carve', out, path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def reading_back():
        # The carve open for reading only: it is being hashed.
        fds = '/proc/%d/fd' % p.pid
        try:
            for fd in os.listdir(fds):
                if os.readlink(os.path.join(fds, fd)) == carve_name:
                    info = open('/proc/%d/fdinfo/%s' % (p.pid, fd)).read()
                    if int(info.split('flags:')[1].split()[0], 8) & 3 == 0:
                        return True
        except OSError:
            pass
        return False

    deadline = time.monotonic() + 300
    while p.poll() is None and not reading_back() and time.monotonic() < deadline:
        time.sleep(0.002)
    if p.poll() is not None:
        fail('the run ended (%s) before its carve was read back' % p.returncode)
    p.send_signal(signal.SIGTERM)
    sent = time.monotonic()
    p.wait()
    took = time.monotonic() - sent
    if p.returncode != -signal.SIGTERM or took > 3:
        fail('the run ended with %d, %.1f s after the stop' % (p.returncode, took))
    root = ET.parse(os.path.join(out, 'report.xml')).getroot()
    fo = [f for f in root.iter(D + 'fileobject') if f.find(P + 'hit') is not None]
    if next(root.iter(P + 'run')).get('end') != 'stopped' or len(fo) != 1:
        fail('the run is not reported stopped with its one store')
    note = fo[0].findtext('.//' + P + 'note') or ''
    if fo[0].findall(D + 'hashdigest') or 'its carve was not hashed' not in note:
        fail('the carve\'s digests are given, or the note does not say they are not: %s' % note)
    if note.count('B-tree page was lost') != 1:
        fail('the note says the lost page %d times: %s' % (note.count('B-tree page was lost'), note))
    ok('stopped while the kept carve of a 1 GiB store was hashed: ended in %.2f s, reported without digests, '
       'saying so, its note once' % took)

elif case == 'stop-searching':
    # enron.pst with every message deleted, in fragments: rebuilt, then
    # searched for its deleted mail while it is still held for the
    # rebuild. A stop in the middle of the search reports it once, as
    # searched that far (it was listed twice, hits counted twice).
    import signal
    import time
    image, layout = scatter.scatter([with_mail_deleted('enron.pst')], 4096, 14, 3)
    pos = layout[0][0]
    path = os.path.join(work, 'disk.img')
    open(path, 'wb').write(image)
    out = os.path.join(work, 'out')
    folder = os.path.join(out, '%d.deleted' % pos)
    caught = None
    for attempt in range(5):
        shutil.rmtree(out, ignore_errors=True)
        p = subprocess.Popen([pstfind, '--carve', out, path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Held still from the first message written to the last.
        while p.poll() is None and not (os.path.isdir(folder) and os.listdir(folder)):
            time.sleep(0.001)
        p.send_signal(signal.SIGSTOP)
        written = len(os.listdir(folder)) if os.path.isdir(folder) else 0
        p.send_signal(signal.SIGINT)
        p.send_signal(signal.SIGCONT)
        p.wait()
        if p.returncode == -signal.SIGINT and 0 < written < 71:
            caught = written
            break
    if caught is None:
        skip('five runs ended before a stop reached the search')
    root = ET.parse(os.path.join(out, 'report.xml')).getroot()
    run = next(root.iter(P + 'run'))
    listed = [fo for fo in root.iter(D + 'fileobject')
              if fo.find(P + 'hit') is not None and fo.find(P + 'hit').get('position') == str(pos)]
    if run.get('end') != 'stopped' or run.get('hits') != '1' or len(listed) != 1:
        fail('the run %s, %s hits, the store listed %d times' % (run.get('end'), run.get('hits'), len(listed)))
    dm = listed[0].find('.//' + P + 'deleted_mail')
    if dm is None or dm.get('stopped') != 'yes':
        fail('the store\'s search is not said to have stopped: %s' % (dm.attrib if dm is not None else None))
    ok('stopped with %d of 71 deleted messages written: the store listed once, its search said stopped' % caught)

elif case == 'full-folder':
    # In a mount namespace of its own, so that the small file system goes
    # with it whatever happens.
    if shutil.which('unshare') is None or subprocess.run(['unshare', '-m', 'true']).returncode != 0:
        skip('cannot make a mount namespace (needs root)')
    sys.exit(subprocess.run(['unshare', '-m', '--propagation', 'private', sys.executable, os.path.abspath(__file__),
                             pstfind, fixtures, 'full-folder-inside']).returncode)

elif case == 'full-folder-inside':
    # The carve folder holds the carve of enron.pst (14 MB) but not its
    # rebuilt copy as well: the run ends naming the copy and why, the
    # carve as it was, the report closed.
    enron = fixture('enron.pst')
    # Room after the store's first piece for its whole carve.
    image, layout = scatter.scatter([enron], 4096, 14, 12, tail=len(enron))
    pos = layout[0][0]
    path = os.path.join(work, 'disk.img')
    open(path, 'wb').write(image)
    os.mkdir('small')
    if subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=20m', 'tmpfs', 'small']).returncode != 0:
        skip('cannot mount a tmpfs')
    try:
        r = subprocess.run([pstfind, '--carve', 'small/out', path], capture_output=True, text=True)
        want = ('Failed to write small/out/.%d.pst.rebuilding: No space left on device (the copy of the store at %d; '
                'its carve small/out/%d.pst stays as it was)\n' % (pos, pos, pos))
        if r.returncode != 1 or r.stderr != want:
            fail('a full carve folder during the rebuild: status %d, [%s]' % (r.returncode, r.stderr))
        carved = open('small/out/%d.pst' % pos, 'rb').read()
        if carved != image[pos:pos + len(enron)] or os.path.exists('small/out/.%d.pst.rebuilding' % pos):
            fail('the carve is not as it was, or the copy is left behind')
        root = ET.parse('small/out/report.xml').getroot()
        if next(root.iter(P + 'run')).get('end') != 'write-failed':
            fail('the report does not close as write-failed')
    finally:
        os.chdir('/')
        subprocess.run(['umount', os.path.join(work, 'small')])
        os.chdir(work)
    ok('a carve folder that fills with the rebuilt copy: the message names the copy and why, the carve as it was')

elif case == 'unlisted-forged':
    store = with_mail_deleted('enron.pst')
    image, layout = scatter.scatter([store], 4096, 14, 13)
    pos, pieces = layout[0]
    image = bytearray(image)
    # Every stretch of random bytes between the pieces, and after them,
    # filled with forged blocks.
    at = 0
    for i, n in sorted((i, n) for _, i, n in pieces) + [(len(image), 0)]:
        image[at:i] = forged_blocks(rng, i - at, 0x2bf0)
        at = i + n
    out, stores = carve(bytes(image))
    judge(stores, {pos: store})
    s = stores[pos]
    runs_in_pieces(s, pieces, 'the store')
    want, got = verifying_blocks(store), verifying_blocks(open(s['file'], 'rb').read())
    if set(got) != set(want):
        fail('%d of its %d blocks back among forged ones: %s' % (len(set(got) & set(want)), len(want), s['note']))
    ok('among %d bytes of forged blocks, every one of its %d blocks back (%d not listed), none forged, in %d runs'
       % (len(image) - len(store), len(want), len(unlisted_of(store)), unlisted_note(s)[0]))

elif case == 'unlisted-twice':
    store = with_mail_deleted('enron.pst')
    pages, blocks, _ = scatter.tree(store)
    listed = [ib for ib, _ in pages] + [ib for _, ib, _, _ in blocks]
    image, layout = scatter.scatter([store], 4096, 14, 5)
    # The first fragment that holds nothing the index lists, its bytes
    # again after the image's end.
    f, i, n = next(p for p in layout[0][1] if not any(p[0] <= x < p[0] + p[2] for x in listed))
    image, layout = scatter.scatter([store], 4096, 14, 5, after=image[i:i + n])
    pos, pieces = layout[0]
    out, stores = carve(image)
    judge(stores, {pos: store})
    s = stores[pos]
    runs_in_pieces(s, pieces, 'the store')
    want, got = verifying_blocks(store), verifying_blocks(open(s['file'], 'rb').read())
    inside = {ib for ib, b in want.items() if f <= ib and ib + len(b) <= f + n}
    outside = {ib for ib, b in want.items() if ib + len(b) <= f or f + n <= ib}
    placed, twice = unlisted_note(s)
    got = set(got)
    if got & inside or outside - got or twice != 2:
        fail('a fragment present twice: %d of its %d blocks taken, %d blocks elsewhere lost; the note: %s'
             % (len(got & inside), len(inside), len(outside - got), s["note"]))
    ok('a fragment of %d blocks present twice: neither taken, both counted; the %d blocks elsewhere back'
       % (len(inside), len(outside)))

elif case == 'unlisted-two':
    a = with_mail_deleted('enron.pst')
    b = bytearray(a)
    for ib, blk in unlisted_of(a).items():
        cb = struct.unpack_from('<H', blk, len(blk) - 16)[0]
        for k in range(ib, ib + min(cb, 64)):
            b[k] ^= 0x5A
        scatter.reseal_block(b, ib, cb, len(blk), 16)
    b = bytes(b)
    image, layout = scatter.scatter([a, b], 4096, 14, 15)
    out, stores = carve(image)
    judge(stores, {layout[0][0]: a, layout[1][0]: b})
    said = []
    for (pos, pieces), original in zip(layout, (a, b)):
        s = stores[pos]
        mine = unlisted_of(original)
        back = set(verifying_blocks(open(s['file'], 'rb').read())) & set(mine)
        said.append('%d of %d (runs: %d placed, %d left out as fitting twice)' % ((len(back), len(mine)) + unlisted_note(s)))
    ok('two stores with every message deleted, the same ids at the same offsets, interleaved: neither takes the '
       'other\'s blocks; unlisted blocks back: %s' % ', '.join(said))

elif case == 'unlisted-moved':
    store = with_mail_deleted('enron.pst')
    pages, blocks, _ = scatter.tree(store)
    listed = [ib for ib, _ in pages] + [ib for _, ib, _, _ in blocks]
    image, layout = scatter.scatter([store], 4096, 20, 13)
    _, in_place = carve(image)
    f, i, n = max((p for p in layout[0][1] if not any(p[0] <= x < p[0] + p[2] for x in listed)), key=lambda p: p[2])
    image, layout = scatter.scatter([store], 4096, 20, 13, after=image[i:i + n])
    pos, _ = layout[0]
    image = bytearray(image)
    image[i:i + n] = rng.randbytes(n)
    moved_to = len(image) - n
    out, stores = carve(bytes(image))
    s = stores[pos]
    if counts(s) != counts(in_place[pos]) or s['attrs']['recovery'] != 'rebuilt':
        fail('with a fragment moved, the store counts %s (%s), in place %s' % (counts(s), s['attrs'], counts(in_place[pos])))
    root = ET.parse(os.path.join(out, 'report.xml')).getroot()
    stretches = [tuple(int(r.get(k)) for k in ('file_offset', 'img_offset', 'len')) for r in root.iter(P + 'by_trailers')]
    reach = f
    for fo, io, m in sorted(x for x in stretches if x[1] - x[0] == moved_to - f):
        if fo <= reach:
            reach = max(reach, fo + m)
    if reach < f + n:
        fail('the moved fragment (%d bytes at store offset %d) is not among the stretches placed by trailers: %s'
             % (n, f, stretches))
    marked, unmarked, inside = 0, 0, 0
    for m in root.iter(P + 'deleted_message'):
        at = int(m.get('store_offset'))
        flagged = m.get('by_trailers') == 'yes'
        fo = next(x for x in root.iter(D + 'fileobject') if x.find(P + 'deleted_message') is m)
        header = open(os.path.join(out, fo.findtext(D + 'filename')), 'rb').read().split(b'\r\n', 1)[0]
        if flagged != (b'placed bytes by their trailers alone' in header):
            fail('block %s: by_trailers=%s, its header: %r' % (m.get('block'), m.get('by_trailers'), header))
        if any(fo_ <= at < fo_ + m_ for fo_, _, m_ in stretches) and not flagged:
            fail('block %s lies in a stretch placed by trailers, and is not marked' % m.get('block'))
        inside += f <= at < f + n
        marked += flagged
        unmarked += not flagged
    if inside == 0:
        fail('no message was read from the moved fragment')
    ok('a fragment of %d bytes moved: %d messages read from it, %d marked as placed by trailers, %d not; counts as in place'
       % (n, inside, marked, unmarked))

elif case == 'unlisted-short':
    store = with_mail_deleted('enron.pst')
    image, layout = scatter.scatter([store], 4096, 30, 7)
    pos, _ = layout[0]
    out, stores = carve(image)
    s = stores[pos]
    dm = ET.parse(os.path.join(out, 'report.xml')).getroot().find('.//' + P + 'deleted_mail')
    back = int(dm.get('messages'))
    short = re.search(r'(\d+) blocks? its index does not list lies? between two of its pieces, beside one at its shift, '
                      r'too few', s['note'])
    if back < 71 and not short:
        fail('%d of 71 deleted messages back and the note says nothing of what was left out: %s' % (back, s['note']))
    ok('%d of 71 deleted messages back; the note: %s blocks left out, too few to place' % (back, short.group(1) if short else 0))

else:
    fail('unknown case')
