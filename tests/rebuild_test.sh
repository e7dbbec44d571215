#!/usr/bin/env bash
# End to end: real mail stores written into real file systems in pieces that
# lie out of order on the disk, deleted, and rebuilt by `pstfind --carve`
# from their own block index; the rebuilt carves are checked against the
# originals by two PST readers (pffinfo, readpst) and block by block.
#
#   rebuild_test.sh PSTFIND FIXTURES CASE
#
# CASE is one of:
#   ext4        enron.pst written through the kernel's ext4 in reverse
#               order, a piece per hole
#   ntfs        the same through ntfs-3g on a volume made by mkntfs
#   fat32       written by mtools into a FAT32 made by mkfs.vfat: the
#               chain starts at the disk's end and wraps round to the holes
#   two-stores  enron.pst and the two small stores of tests/data, their
#               pieces interleaved on one ext4
#   overwritten a contiguous store with a MiB of its middle overwritten
#   contiguous  a contiguous store, carved byte for byte as it lies
#   ntfs-files  the ntfs case carved with --files: the deleted file's
#               record still lists its runs, which give it back whole
#   ext4-files  enron.pst in pieces out of order on ext4, not deleted:
#               carved with --files through its extents
#   ext4-sparse enron.pst copied sparse into an ext4 by mkfs.ext4 -d, its
#               blocks of zeros left as holes: carved with --files, the
#               holes read as zeros, against debugfs cat
#   ost-ext4    the real offline store of 4 KiB pages in 22 pieces out of
#               order on ext4, deleted, rebuilt with --ost
#   ost-ntfs    the same on NTFS
#   leftover-ntfs  enron.pst live in pieces on NTFS, and the first 2 MiB of
#               an old copy of it deleted: a leftover of the live one
#
# KEEP_WORK=1 keeps the images and carves and names their folder.
#
# Exits 77 (skipped) when a tool is missing, a mount is refused, or
# without the fixture (tests/fetch_fixtures.sh), except under CI, where a
# missing fixture fails.
set -euo pipefail
pstfind=$(realpath "$1")
fixtures=$(realpath -m "$2")
case_name=$3
packages="pff-tools, pst-utils, libxml2-utils, python3, e2fsprogs, ntfs-3g, dosfstools, mtools, sleuthkit"
# fail, skip, ok, need, store, noise, readpst_text, in_fs
source "$(dirname "$0")/store_lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
data=$here/data

# The small stores hold 100 pages and blocks with the same id at the same
# offset, one of them with other bytes: a rebuild that goes by id and
# offset alone mixes them.
dist_list=$data/dist-list.pst
passworded=$data/passworded.pst
need python3 xmllint pffinfo readpst sha256sum ifind istat fsstat fls

work=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-rebuild.XXXXXX")
trap 'if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi' EXIT
cd "$work"

# The B-trees of store $2, walked from the header's root references:
#   count   prints the blocks the block B-tree lists and the message nodes
#           (nid & 0x1F == 0x04) the node B-tree lists
#   compare $3 prints "same" when every B-tree page and every listed block
#           of $2 has the same bytes at the same offset in $3, else the
#           first that differs
#   runs $3 $4  prints "same" when the byte_runs in file $4 ("FILE_OFFSET
#           IMG_OFFSET LEN" a line) map the store as the pieces in file
#           $3 do, else what is wrong: in store order, each inside one
#           piece at that piece's place on the image, one for each piece
#           that holds a byte of a page or listed block. A piece that holds
#           none (space the store has not used yet) cannot be found by its
#           content, so it may have a run or not.
store_walk() {
    python3 - "$here" "$@" <<'EOF'
import struct, subprocess, sys
sys.path.insert(0, sys.argv[1])
import scatter
what, orig = sys.argv[2], open(sys.argv[3], 'rb').read()
pages, blocks, _ = scatter.tree(orig)
spans = [(ib, n, 'page') for ib, n in pages] + [(ib, n, f'block {bid:#x}') for bid, ib, _, n in blocks]
if what == 'count':
    walked = subprocess.run([sys.executable, sys.argv[1] + '/store_walk.py', sys.argv[3]], capture_output=True, text=True).stdout
    print(len(blocks), walked.split()[0].split('/')[1])
elif what == 'runs':
    def runs(name):
        return [tuple(map(int, l.split())) for l in open(name) if l.strip()]
    pieces, got = runs(sys.argv[4]), runs(sys.argv[5])
    def piece_of(at, n):
        return next((i for i, (p, _, m) in enumerate(pieces) if p <= at and at + n <= p + m), None)
    held = {piece_of(ib, 1) for ib, _, _ in spans} | {piece_of(ib + n - 1, 1) for ib, n, _ in spans}
    where = [piece_of(at, n) for at, _, n in got]
    problem = next((f'the run {r} lies in no one piece' for r, i in zip(got, where) if i is None), None) or \
        next((f'the run {r} is not where its piece {pieces[i]} lies' for r, i in zip(got, where)
              if r[1] - r[0] != pieces[i][1] - pieces[i][0]), None) or \
        ('the runs are not in store order, each after the last' if any(
            a[0] + a[2] > b[0] for a, b in zip(got, got[1:])) else None) or \
        next((f'{where.count(i)} runs for the piece {pieces[i]}' for i in range(len(pieces))
              if where.count(i) != (i in held) and not (where.count(i) == 1 and i not in held)), None)
    print(problem or 'same')
else:
    other = open(sys.argv[4], 'rb').read()
    bad = [(ib, kind) for ib, n, kind in spans if orig[ib:ib + n] != other[ib:ib + n]]
    print('same' if not bad else f'{len(bad)} of {len(spans)} differ, first the {bad[0][1]} at {bad[0][0]}')
EOF
}

# How many items readpst says it extracted from $1.
readpst_items() {
    local out
    out=$(mktemp -d "$work/readpst.XXXXXX")
    readpst -D -o "$out" "$1" 2>&1 | awk '/items done/ { n += $(NF - 5) } END { print n + 0 }'
    rm -rf "$out"
}

# pffinfo reads $2, and readpst extracts from it what it does from $1.
readers_agree() {
    pffinfo "$2" >/dev/null 2>&1 || fail "pffinfo cannot read $2"
    # readpst now and then extracts one message of a store differently from
    # one run to the next, byte-identical input and all (a charset and
    # header lines from stray memory): the two must agree in one of three.
    local try
    for try in 1 2 3; do
        cmp -s <(readpst_text "$1") <(readpst_text "$2") && return
    done
    fail "readpst extracts $(readpst_items "$2") items from $2, not the $(readpst_items "$1") of $1 or not the same"
}

# The --details columns named $3... for position $2 of image $1, tab-separated.
details_of() {
    "$pstfind" --details "$1" > details.txt || fail "pstfind --details $1 exited with $?"
    python3 - details.txt "$2" "${@:3}" <<'EOF'
import sys
lines = [l.rstrip('\n').split('\t') for l in open(sys.argv[1])]
head, pos, want = lines[0], sys.argv[2], sys.argv[3:]
missing = [w for w in want if w not in head]
if missing:
    sys.exit(f'--details has no column {" ".join(missing)}: {" ".join(head)}')
rows = [l for l in lines[1:] if l[0] == pos]
if len(rows) != 1:
    sys.exit(f'--details lists position {pos} {len(rows)} times')
print('\t'.join(rows[0][head.index(w)] for w in want))
EOF
}

# Carves image $1 into directory $2; checks that standard output is the
# positions pstfind prints without --carve and that the report is
# well-formed.
carve() {
    local plain got
    plain=$("$pstfind" ${kinds:+"$kinds"} "$1") || fail "pstfind $1 exited with $?"
    got=$("$pstfind" ${kinds:+"$kinds"} --carve "$2" "$1") || fail "pstfind --carve $2 $1 exited with $?"
    [ "$got" = "$plain" ] || fail "--carve printed [$got], not the positions [$plain]"
    xmllint --noout "$2/report.xml" || fail "$2/report.xml is not well-formed"
    digests_match "$2"
}

# What report $1 says of the store at position $2, one line each:
#   store RECOVERY BLOCKS_VERIFIED BLOCKS_LISTED MESSAGES_VERIFIED MESSAGES_LISTED
#   run FILE_OFFSET IMG_OFFSET LEN           (each byte_run, in order)
#   failed STORE_OFFSET LEN                  (each failed stretch)
report_of() {
    python3 - "$1" "$2" <<'EOF'
import sys
import xml.etree.ElementTree as ET
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
P = '{urn:pstfind:carve-report:1}'
hits = [fo for fo in ET.parse(sys.argv[1]).getroot().iter(D + 'fileobject')
        if fo.find(P + 'hit') is not None and fo.find(P + 'hit').get('position') == sys.argv[2]]
if len(hits) != 1:
    sys.exit(f'the report lists position {sys.argv[2]} {len(hits)} times')
fo = hits[0]
st = fo.find(P + 'hit').find(P + 'store')
if st is None:
    sys.exit(f'the report has no pstfind:store for position {sys.argv[2]}')
print('store', *(st.get(a, '?') for a in ('recovery', 'blocks_verified', 'blocks_listed',
                                         'messages_verified', 'messages_listed')))
for run in fo.iter(D + 'byte_run'):
    print('run', run.get('file_offset'), run.get('img_offset'), run.get('len'))
for f in st.iter(P + 'failed'):
    print('failed', f.get('store_offset'), f.get('len'))
src = fo.find(P + 'hit').find(P + 'source_file')
if src is not None:
    print('file', src.get('alloc'), src.get('inode', '-'), src.findtext(P + 'filename', '-'))
note = st.findtext(P + 'note')
if note:
    print('note', note)
EOF
}

# The pieces of file $2 on file system image $1 as The Sleuth Kit reads
# them: "FILE_OFFSET IMG_OFFSET LEN" a line, in file order, runs that
# follow on from each other on the disk joined; $3 is the file's size.
fragments() {
    local inode
    inode=$(ifind -n "/$2" "$1") || fail "ifind finds no /$2 on $1"
    istat "$1" "$inode" > istat.txt || fail "istat $1 $inode exited with $?"
    fsstat "$1" > fsstat.txt || fail "fsstat $1 exited with $?"
    python3 - istat.txt fsstat.txt "$3" <<'EOF'
import re, sys
istat, fsstat, size = open(sys.argv[1]).read(), open(sys.argv[2]).read(), int(sys.argv[3])
kind = re.search(r'File System Type: (\w+)', fsstat).group(1)
# The unit istat lists a file's data in: blocks on ext4, clusters on
# NTFS, sectors on FAT.
unit_name, list_head = {'Ext4': ('Block Size', r'Direct Blocks:'),
                        'NTFS': ('Cluster Size', r'Type: \$DATA \(128-\d+\).*'),
                        'FAT32': ('Sector Size', r'Sectors:')}[kind]
unit = int(re.search(unit_name + r': (\d+)', fsstat).group(1))
units = []
for line in re.split(list_head + r'\n', istat, maxsplit=1)[1].splitlines():
    if not re.fullmatch(r'[\d ]+', line):
        break
    units += map(int, line.split())
runs = []
for i, u in enumerate(units):
    if runs and runs[-1][1] + runs[-1][2] == u * unit:
        runs[-1][2] += unit
    else:
        runs.append([i * unit, u * unit, unit])
runs[-1][2] -= len(units) * unit - size
for r in runs:
    print(*r)
EOF
}

# Fails unless the pieces fragments listed in $2 read from image $1 are
# file $3 byte for byte: all of the store is still on the image, where the
# byte_runs it is held to say.
expect_pieces_hold() {
    python3 - "$@" <<'EOF' || fail "the pieces $2 lists are not $(basename "$3") on $1"
import sys
image, runs, orig = open(sys.argv[1], 'rb'), open(sys.argv[2]).read().split(), open(sys.argv[3], 'rb').read()
got = bytearray(len(orig))
for i in range(0, len(runs), 3):
    at, img, n = map(int, runs[i:i + 3])
    image.seek(img)
    got[at:at + n] = image.read(n)
sys.exit(got != orig)
EOF
}

# Fails unless fragments list $1 has $2 or more pieces, out of disk order.
expect_scattered() {
    local n
    n=$(wc -l < "$1")
    [ "$n" -ge "$2" ] || fail "$(basename "$1" .runs) lies in $n pieces, not $2 or more: $(tr '\n' ' ' < "$1")"
    cut -d' ' -f2 "$1" | sort -c -n 2>/dev/null &&
        fail "$(basename "$1" .runs)'s $n pieces lie in ascending disk order"
    return 0
}

# Checks the rebuilt carve $1/$2.pst of original $3 whose pieces fragments
# listed in $4: the report says rebuilt, every block and message verified,
# a byte_run for each piece that holds any of them; the readers and every
# block agree.
expect_rebuilt() {
    local dir=$1 pos=$2 orig=$3 runs=$4 counts got
    local copy=$dir/$pos.${orig##*.}
    [ -f "$copy" ] || fail "no $copy"
    [ "$(stat -c %s "$copy")" = "$(stat -c %s "$orig")" ] ||
        fail "$copy is $(stat -c %s "$copy") bytes, not $(stat -c %s "$orig")"
    counts=$(store_walk count "$orig")
    read -r blocks messages <<<"$counts"
    report_of "$dir/report.xml" "$pos" > report.txt 2>&1 || fail "$(cat report.txt)"
    got=$(grep '^store ' report.txt)
    [ "$got" = "store rebuilt $blocks $blocks $messages $messages" ] ||
        fail "the report of $pos says [$got], not rebuilt with $blocks blocks and $messages messages verified"
    sed -n 's/^run //p' report.txt > got.runs
    got=$(store_walk runs "$orig" "$runs" got.runs)
    [ "$got" = same ] ||
        fail "the byte_runs of $pos: $got (byte_runs [$(tr '\n' ',' < got.runs)], the file system's pieces [$(tr '\n' ',' < "$runs")])"
    got=$(store_walk compare "$orig" "$copy")
    [ "$got" = same ] || fail "$copy against $(basename "$orig"): $got"
    readers_agree "$orig" "$copy"
}

# The --details line of pstfind for position $2 of $1, and what readpst
# extracts from its carve in $3, on standard output for the log: how a
# carver that does not rebuild sees the store. $4 names the store.
log_first_look() {
    "$pstfind" ${kinds:+"$kinds"} --details "$1" | awk -F '\t' -v p="$2" 'NR == 1 || $1 == p' | sed "s/^/  $4 details: /"
    [ -f "$3/$2.pst" ] && echo "  readpst extracts $(readpst_items "$3/$2.pst") items from the carve of $4"
    return 0
}

# Fills the file system in $1 (mounted by in_fs, type $2) with files f0,
# f1, ... of $3 bytes until it is full, then deletes every other one in
# disk order: holes of $3 bytes with as many of file between them. Disk
# order from The Sleuth Kit, as ntfs-3g lays out files written one after
# another in two zones in turn, so names are no guide.
make_holes() {
    noise "$3" 21 > filler
    in_fs "$1" 'i=0; while cp filler mnt/f$i 2>/dev/null; do i=$((i + 1)); done; rm -f mnt/f$i' "$2"
    every_other_filler "$1" > doomed
    in_fs "$1" 'cd mnt && rm $(cat ../doomed)' "$2"
}

# Every other file f<N> of image $1, in the order of their first units.
every_other_filler() {
    fls -p "$1" | sed -nE 's/^r\/r ([0-9]+)(-[0-9-]+)?:\t(f[0-9]+)$/\1 \3/p' | while read -r inode name; do
        echo "$(istat "$1" "$inode" | sed -nE '/^(Direct Blocks|Sectors):|^Type: \$DATA/{n;s/ .*//p;q}') $name"
    done | sort -n | awk 'NR % 2 == 1 { print $2 }'
}

# Shell text that writes MiB pieces of files into mnt, last piece first,
# each synced before the next: delayed allocation gives each its blocks at
# the sync, and the allocator puts each in the next free hole, so the
# pieces lie on the disk in the reverse of their order in the file.
# Arguments are SOURCE NAME PIECE_SIZE triples: their pieces interleave.
reverse_writes() {
    local text='' k piece i pieces=0
    for ((i = 1; i <= $#; i += 3)); do
        local src=${!i} size_i=$((i + 2))
        k=$(( ($(stat -c %s "$src") + ${!size_i} - 1) / ${!size_i} ))
        ((k > pieces)) && pieces=$k
    done
    for ((k = pieces - 1; k >= 0; k--)); do
        for ((i = 1; i <= $#; i += 3)); do
            local src=${!i} name_i=$((i + 1)) size_i=$((i + 2))
            piece=${!size_i}
            (( k * piece < $(stat -c %s "$src") )) || continue
            text+="dd if='$src' of='mnt/${!name_i}' bs=$piece skip=$k seek=$k count=1 conv=notrunc,fsync status=none && "
        done
    done
    echo "${text}true"
}

# Writes file $3 (a store) as $2 into the holes of image $1 of type $4,
# pieces of $5 bytes last first; lists its fragments in $2.runs, checks
# that they are out of order, deletes it unless $6 is keep, and sets pos
# to the offset of its first byte.
write_scattered() {
    local image=$1 name=$2 src=$3 type=$4
    in_fs "$image" "$(reverse_writes "$src" "$name" "$5")" "$type"
    fragments "$image" "$name" "$(stat -c %s "$src")" > "$name.runs"
    expect_scattered "$name.runs" 8
    if [ "$type" = ext4 ]; then
        # ext4's own count, beside The Sleuth Kit's pieces.
        local extents
        extents=$(debugfs -R "stat /$name" "$image" 2>/dev/null | sed -n '/^EXTENTS:/{n;p}')
        [ "$(grep -oE '\([0-9]+(-[0-9]+)?\):' <<<"$extents" | wc -l)" -ge 8 ] || fail "debugfs: $name has extents $extents"
    fi
    [ "${6:-}" = keep ] || in_fs "$image" "rm mnt/$name" "$type"
    pos=$(head -1 "$name.runs" | cut -d' ' -f2)
}

# Carves image $1 with --files, where enron.pst, in state $2, lies from
# $pos in the pieces enron.pst.runs lists: the carve is the store byte
# for byte, recovered through its file system, a byte_run for each piece,
# and the same bytes as The Sleuth Kit's icat reads for its inode.
expect_from_file() {
    local image=$1 state=$2 got inode
    expect_pieces_hold "$image" enron.pst.runs "$store"
    got=$("$pstfind" --carve out --files "$image") || fail "pstfind --carve out --files $image exited with $?"
    [ "$got" = "$("$pstfind" "$image")" ] || fail "--carve --files printed [$got], not the positions"
    xmllint --noout out/report.xml || fail "out/report.xml is not well-formed"
    [ "$(sha256 "out/$pos.pst")" = "$(sha256 "$store")" ] || fail "out/$pos.pst is not enron.pst byte for byte"
    report_of out/report.xml "$pos" > report.txt 2>&1 || fail "$(cat report.txt)"
    got=$(grep -v '^run ' report.txt)
    read -r _ _ inode _ < <(grep '^file ' report.txt)
    [ "$got" = "store filesystem 2274 2274 71 71"$'\n'"file $state $inode /enron.pst" ] ||
        fail "the report says [$(tr '\n' ',' <<<"$got")]"
    sed -n 's/^run //p' report.txt > got.runs
    cmp -s got.runs enron.pst.runs ||
        fail "the byte_runs [$(tr '\n' ',' < got.runs)] are not the file's pieces [$(tr '\n' ',' < enron.pst.runs)]"
    [ "$(icat "$image" "$inode" | head -c "$store_size" | sha256sum | cut -d' ' -f1)" = "$(sha256 "$store")" ] ||
        fail "icat $image $inode does not read enron.pst"
    ok "enron.pst, $state in $(wc -l < enron.pst.runs) pieces out of order, recovered through its file system byte for byte"
}

# Carves image $1, where the store enron.pst was deleted from position $pos
# in the pieces enron.pst.runs lists, and checks the rebuilt carve.
carve_deleted_store() {
    local found name=${2:-enron.pst} src=${3:-$store}
    expect_pieces_hold "$1" "$name.runs" "$src"
    found=$("$pstfind" ${kinds:+"$kinds"} "$1") || fail "pstfind $1 exited with $?"
    grep -qx "$pos" <<<"$found" || fail "pstfind does not find the deleted store's header at $pos"
    carve "$1" out
    log_first_look "$1" "$pos" out "$name"
    expect_rebuilt out "$pos" "$src" "$name.runs"
    ok "$name, deleted in $(wc -l < "$name.runs") pieces out of order, rebuilt at $pos: every block and both readers agree"
}

case $case_name in
ext4)
    need mke2fs debugfs unshare mount
    # 40 MiB holds 32 files of a MiB; the 16 holes take the store's 14 MiB.
    mke2fs -q -F -t ext4 -b 4096 -m 0 fs.img 40M >/dev/null
    make_holes fs.img ext4 1048576
    write_scattered fs.img enron.pst "$store" ext4 1048576
    debugfs -R "stat /enron.pst" fs.img 2>&1 | grep -q 'File not found' || fail "enron.pst is still in the file system"
    carve_deleted_store fs.img
    # ext4 cleared the deleted file's extents: with --files the rebuild
    # still decides, and the note says why the file system could not help.
    rm -rf out && "$pstfind" --carve out --files fs.img > /dev/null || fail "pstfind --carve out --files exited with $?"
    report_of out/report.xml "$pos" > report.txt 2>&1 || fail "$(cat report.txt)"
    grep -q '^store rebuilt 2274 2274 71 71$' report.txt &&
        grep -qx 'note not recovered through its file system: no file whose runs are known begins at its header\(; .*\)\?' report.txt ||
        fail "with --files the report says [$(grep -v '^run \|^failed ' report.txt | tr '\n' ',')]"
    ;;
ntfs)
    need mkntfs ntfs-3g unshare mount mountpoint
    truncate -s 40M fs.img
    mkntfs -q -F -Q -c 4096 fs.img >/dev/null 2>&1 || fail "mkntfs failed"
    make_holes fs.img ntfs 1048576
    write_scattered fs.img enron.pst "$store" ntfs 1048576
    carve_deleted_store fs.img
    ;;
fat32)
    need mkfs.vfat mcopy mdel
    # mtools looks for a free cluster after the last one it allocated (the
    # FSInfo sector's hint), so the store begins in what the last filler
    # left free at the disk's end and wraps round to the holes from the
    # start: pieces out of order with no mount at all. 40 MiB makes FAT32
    # with 512-byte clusters (FAT32 needs 65525 or more).
    truncate -s 40M fs.img
    mkfs.vfat -F 32 fs.img >/dev/null || fail "mkfs.vfat failed"
    noise 1048576 21 > filler
    i=0
    while mcopy -i fs.img filler "::f$i" 2>/dev/null; do i=$((i + 1)); done
    for name in $(every_other_filler fs.img); do mdel -i fs.img "::$name" || fail "mdel $name failed"; done
    mcopy -i fs.img "$store" ::enron.pst || fail "mcopy enron.pst failed"
    fragments fs.img enron.pst "$store_size" > enron.pst.runs
    expect_scattered enron.pst.runs 8
    mdel -i fs.img ::enron.pst || fail "mdel enron.pst failed"
    pos=$(head -1 enron.pst.runs | cut -d' ' -f2)
    carve_deleted_store fs.img
    ;;
two-stores)
    need mke2fs unshare mount
    for f in "$dist_list" "$passworded"; do [ -f "$f" ] || fail "$f is missing"; done
    mke2fs -q -F -t ext4 -b 4096 -m 0 fs.img 40M >/dev/null
    # Holes of 64 KiB: in holes of a MiB, ext4 lays out a small store's
    # pieces in file order, reverse writes and all (the goal for a block is
    # just before the next block's, which is free in the same hole).
    make_holes fs.img ext4 65536
    # The stores' pieces written in turn: they share the holes.
    in_fs fs.img "$(reverse_writes "$store" enron.pst 65536 "$dist_list" dist-list.pst 65536 "$passworded" passworded.pst 65536)" ext4
    declare -A at src=([enron.pst]=$store [dist-list.pst]=$dist_list [passworded.pst]=$passworded)
    for name in "${!src[@]}"; do
        fragments fs.img "$name" "$(stat -c %s "${src[$name]}")" > "$name.runs"
        expect_scattered "$name.runs" 4
        at[$name]=$(head -1 "$name.runs" | cut -d' ' -f2)
    done
    # Interleaved: some piece of each lies between two pieces of another.
    for name in "${!src[@]}"; do
        read -r lo hi <<<"$(awk '{ e = $2 + $3 } NR == 1 || $2 < lo { lo = $2 } e > hi { hi = e } END { print lo, hi }' "$name.runs")"
        cat ./*.pst.runs | sort -u | awk -v lo="$lo" -v hi="$hi" '$2 > lo && $2 < hi' | grep -vqxFf "$name.runs" ||
            fail "no other store's piece lies among $name's"
    done
    in_fs fs.img 'rm mnt/*.pst' ext4
    for name in "${!src[@]}"; do expect_pieces_hold fs.img "$name.runs" "${src[$name]}"; done
    [ "$("$pstfind" fs.img)" = "$(printf '%s\n' "${at[@]}" | sort -n)" ] ||
        fail "pstfind finds [$("$pstfind" fs.img | tr '\n' ' ')], not the three headers at ${at[*]}"
    carve fs.img out
    for name in "${!src[@]}"; do
        log_first_look fs.img "${at[$name]}" out "$name"
    done
    for name in "${!src[@]}"; do
        expect_rebuilt out "${at[$name]}" "${src[$name]}" "$name.runs"
    done
    ok "three stores interleaved in $(cat ./*.pst.runs | wc -l) pieces, each rebuilt with its own blocks only"
    ;;
overwritten)
    pos=$((3 * 1048576))
    bad_from=$((6 * 1048576)) bad_len=1048576
    { noise "$pos" 31; head -c "$bad_from" "$store"; noise "$bad_len" 32
      tail -c +$((bad_from + bad_len + 1)) "$store"; noise 65536 33; } > disk.img
    carve disk.img out
    log_first_look disk.img "$pos" out enron.pst
    cmp -s "out/$pos.pst" <(tail -c +$((pos + 1)) disk.img | head -c "$store_size") ||
        fail "the carve is not the store's bytes as they lie on the image"
    report_of out/report.xml "$pos" > report.txt 2>&1 || fail "$(cat report.txt)"
    read -r _ recovery bv bl mv ml < <(grep '^store ' report.txt)
    [ "$recovery" = contiguous ] && [ "$bv" -lt "$bl" ] && [ "$mv" -lt 71 ] ||
        fail "the report says [$(grep '^store ' report.txt)]"
    [ "$(grep -c '^run ' report.txt)" = 1 ] || fail "the carve in place has byte_runs [$(grep '^run ' report.txt | tr '\n' ',')]"
    grep -q '^failed ' report.txt || fail "the report names no failed stretch"
    awk -v a="$bad_from" -v b="$((bad_from + bad_len))" '$1 == "failed" && ($2 >= b || $2 + $3 <= a)' report.txt | grep -q . &&
        fail "a failed stretch lies outside the overwritten MiB: $(grep '^failed ' report.txt | tr '\n' ',')"
    IFS=$'\t' read -r messages blocks <<<"$(details_of disk.img "$pos" messages blocks)"
    [[ $blocks =~ ^([0-9]+)/([0-9]+)\+?$ ]] && ((BASH_REMATCH[1] < BASH_REMATCH[2])) || fail "--details blocks: [$blocks]"
    [[ $messages =~ ^([0-9]+)/ ]] && ((BASH_REMATCH[1] < 71)) || fail "--details messages: [$messages]"
    ok "carved in place, $bv of $bl blocks and $mv of $ml messages verified, every failed stretch on the overwritten MiB"
    ;;
contiguous)
    pos=$((5 * 1048576 + 512))
    { noise "$pos" 41; cat "$store"; noise 65536 42; } > disk.img
    carve disk.img out
    [ "$(sha256 "out/$pos.pst")" = "$(sha256 "$store")" ] || fail "the carve is not the store byte for byte"
    report_of out/report.xml "$pos" > report.txt 2>&1 || fail "$(cat report.txt)"
    [ "$(grep -v '^failed ' report.txt)" = "store contiguous 2274 2274 71 71"$'\n'"run 0 $pos $store_size" ] ||
        fail "the report says [$(tr '\n' ',' < report.txt)]"
    ! grep -q '^failed ' report.txt || fail "the report names failed stretches: $(grep '^failed ' report.txt | tr '\n' ',')"
    [ "$(details_of disk.img "$pos" messages blocks)" = $'71/71\t2274/2274' ] ||
        fail "--details messages and blocks: [$(details_of disk.img "$pos" messages blocks)]"
    ok "carved byte for byte, 2274/2274 blocks and 71/71 messages verified, one byte_run"
    ;;
ntfs-files)
    need mkntfs ntfs-3g unshare mount mountpoint icat
    truncate -s 40M fs.img
    mkntfs -q -F -Q -c 4096 fs.img >/dev/null 2>&1 || fail "mkntfs failed"
    make_holes fs.img ntfs 1048576
    write_scattered fs.img enron.pst "$store" ntfs 1048576
    expect_from_file fs.img deleted
    # Two deleted files claim the header's cluster (the filler deleted
    # before it, whose cluster it took, and enron.pst): --details --files
    # names the one the store fits, of the size its header declares.
    got=$("$pstfind" --details --files fs.img | awk -F '\t' -v p="$pos" '$1 == p { print $13, $16 }')
    [ "$got" = "/enron.pst deleted" ] || fail "--details --files names [$got] for the store's header"
    # Cut short before its last piece on the disk: its file's runs cannot
    # all be read, so the rebuild decides, and the note says why each file
    # that begins at the header (the filler deleted before it, whose
    # cluster it took, and enron.pst) was not kept.
    last=$(sort -k2 -n enron.pst.runs | tail -1 | cut -d' ' -f2)
    head -c "$last" fs.img > cut.img
    rm -rf out && "$pstfind" --carve out --files cut.img > /dev/null || fail "pstfind --carve out --files cut.img exited with $?"
    report_of out/report.xml "$pos" > report.txt 2>&1 || fail "$(cat report.txt)"
    grep -q '^store rebuilt ' report.txt && grep -q "^note not recovered through its file system: .*/enron.pst: bytes $last-[0-9]* of cut.img could not be read" report.txt ||
        fail "the cut image's report says [$(grep -v '^run \|^failed ' report.txt | tr '\n' ',')]"
    ok "cut before its last piece: rebuilt, the note says why its file was not followed"
    ;;
ost-ext4 | ost-ntfs)
    # The real offline store of 4 KiB pages and compressed blocks (version
    # 36, 16 MB), written into the holes of the file system in pieces of
    # 768 KiB last first (22 extents out of order) and deleted: found with
    # --ost and rebuilt, every block and both readers as the original's.
    fs=${case_name#ost-}
    ost=$fixtures/pstextractortest@outlook.com.ost
    [ -f "$ost" ] || { [ -n "${CI:-}" ] && fail "$ost is missing"; skip "$ost is missing: run tests/fetch_fixtures.sh"; }
    kinds=--ost
    if [ "$fs" = ext4 ]; then
        need mke2fs debugfs unshare mount
        mke2fs -q -F -t ext4 -b 4096 -m 0 fs.img 40M >/dev/null
    else
        need mkntfs ntfs-3g unshare mount mountpoint
        truncate -s 40M fs.img
        mkntfs -q -F -Q -c 4096 fs.img >/dev/null 2>&1 || fail "mkntfs failed"
    fi
    make_holes fs.img "$fs" 786432
    write_scattered fs.img mail.ost "$ost" "$fs" 786432
    [ "$(wc -l < mail.ost.runs)" -ge 20 ] || fail "the offline store lies in $(wc -l < mail.ost.runs) pieces"
    carve_deleted_store fs.img mail.ost "$ost"
    ;;
leftover-ntfs)
    # As an examiner finds it on a Windows disk: enron.pst live in pieces
    # out of order, and the first 2 MiB of an old copy of it, deleted,
    # in clusters of their own. The old copy is a leftover of the live
    # one, never a second whole store: its blocks found only where the
    # live one holds them are counted apart and left out of its copy.
    need mkntfs ntfs-3g unshare mount mountpoint
    truncate -s 40M fs.img
    mkntfs -q -F -Q -c 4096 fs.img >/dev/null 2>&1 || fail "mkntfs failed"
    make_holes fs.img ntfs 1048576
    write_scattered fs.img enron.pst "$store" ntfs 1048576 keep
    live=$pos
    head -c 2097152 "$store" > head.pst
    in_fs fs.img "cp head.pst mnt/old.pst" ntfs
    fragments fs.img old.pst 2097152 > old.pst.runs
    in_fs fs.img "rm mnt/old.pst" ntfs
    old=$(head -1 old.pst.runs | cut -d' ' -f2)
    rm -rf out && "$pstfind" --carve out --files fs.img > /dev/null || fail "pstfind --carve out --files exited with $?"
    report_of out/report.xml "$live" > live.txt 2>&1 || fail "$(cat live.txt)"
    grep -q '^store filesystem 2274 2274 71 71$' live.txt || fail "the live store: [$(grep -v '^run ' live.txt | tr '\n' ',')]"
    python3 - out/report.xml "$old" "$live" <<'EOF' || fail "the old copy's report is not a leftover's"
import sys, xml.etree.ElementTree as ET
P = '{urn:pstfind:carve-report:1}'
hit = next(h for h in ET.parse(sys.argv[1]).getroot().iter(P + 'hit') if h.get('position') == sys.argv[2])
st = hit.find(P + 'store').attrib
print('  the old copy:', st)
sys.exit(st.get('leftover_of') != sys.argv[3] or st['blocks_verified'] == st['blocks_listed'])
EOF
    ok "the first 2 MiB of an old copy beside the live store: a leftover of it, not a store of its own"
    ;;
ext4-files)
    need mke2fs debugfs unshare mount icat
    mke2fs -q -F -t ext4 -b 4096 -m 0 fs.img 40M >/dev/null
    make_holes fs.img ext4 1048576
    write_scattered fs.img enron.pst "$store" ext4 1048576 keep
    expect_from_file fs.img allocated
    ;;
ext4-sparse)
    need mke2fs debugfs
    mkdir tree
    cp --sparse=always "$store" tree/enron.pst
    mke2fs -q -F -t ext4 -b 4096 -d tree fs.img 40M >/dev/null || fail "mke2fs -d"
    # Holes: extents that do not follow on from one another in the file.
    extents=$(debugfs -R "stat /enron.pst" fs.img 2>/dev/null | sed -n '/^EXTENTS:/{n;p}')
    python3 - "$extents" <<'EOF' || fail "enron.pst has no hole: $extents"
import re, sys
ends = [(int(a), int(b or a)) for a, b in re.findall(r'\((\d+)(?:-(\d+))?\):\d', sys.argv[1])]
sys.exit(0 if any(b[0] > a[1] + 1 for a, b in zip(ends, ends[1:])) else 1)
EOF
    [ "$(debugfs -R "cat /enron.pst" fs.img 2>/dev/null | sha256sum | cut -d' ' -f1)" = "$(sha256 "$store")" ] ||
        fail "debugfs cat does not read enron.pst"
    pos=$(( $(debugfs -R "bmap /enron.pst 0" fs.img 2>/dev/null) * 4096 ))
    got=$("$pstfind" --carve out --files fs.img) || fail "pstfind --carve out --files exited with $?"
    [ "$got" = "$pos" ] || fail "--carve --files printed [$got], not the header at $pos"
    [ "$(sha256 "out/$pos.pst")" = "$(sha256 "$store")" ] || fail "out/$pos.pst is not enron.pst byte for byte"
    report_of out/report.xml "$pos" > report.txt 2>&1 || fail "$(cat report.txt)"
    grep -qx 'store filesystem 2274 2274 71 71' report.txt && ! grep -q '^note ' report.txt ||
        fail "the report says [$(grep -v '^run ' report.txt | tr '\n' ',')]"
    ok "enron.pst with holes on ext4 carved through its extents, the holes as zeros, as debugfs cat reads it"
    ;;
*)
    fail "unknown case"
    ;;
esac
