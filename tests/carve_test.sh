#!/usr/bin/env bash
# End to end: a real mail store (enron.pst) placed in images the way disks
# hold them, carved by `pstfind --carve`, and the carves checked byte for
# byte (SHA-256) and by two PST readers, pffinfo (pff-tools) and readpst
# (pst-utils), against the original.
#
#   carve_test.sh PSTFIND FIXTURES CASE
#
# CASE is one of:
#   odd-position  the store inside random bytes at an odd position
#   deleted       a store written to ext4 and deleted again
#   pipe-ewf      the deleted store's disk through a pipe and as an EWF set
#   cut-short     a store cut short by the end of the image
#   bad-header    a header with one byte flipped in its checksummed range
#   bad-root      a store whose node B-tree root page is damaged
#   adversarial   a header copied over and over: the bound on open carves
#   full-disk     an output file system that fills up mid-carve (root)
#
#   edges         a folder that is not empty, a range that ends inside a
#                 store, a store read through a pipe
#
# Exits 77 (skipped) when a tool is missing, or without the fixture
# (tests/fetch_fixtures.sh), except under CI, where a missing fixture
# fails.
set -euo pipefail
self=$(realpath "$0")
pstfind=$(realpath "$1")
fixtures=$(realpath -m "$2")
case_name=$3
packages="pff-tools, pst-utils, e2fsprogs, ewf-tools, libxml2-utils, python3"
# fail, skip, ok, need, store, noise, readpst_text, readers_agree, again_in_namespace
source "$(dirname "$0")/store_lib.sh"

store_sha256=6152489de3472be6f1f840935d34b6dbf5f62b025dd015929ea9cf66eb5a5b46
need python3 xmllint pffinfo readpst sha256sum

work=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-carve.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"


# Stores of $2 bytes made from the store's header, its declared size and
# both checksums set to match, $1 of them back to back, into $3: a header
# every $2 bytes, noise between.
small_stores() {
    python3 - "$store" "$1" "$2" "$3" <<'EOF'
import random, struct, sys, zlib
header = bytearray(open(sys.argv[1], 'rb').read(564))
count, size = int(sys.argv[2]), int(sys.argv[3])
struct.pack_into('<Q', header, 0xB8, size)
crc = lambda b: zlib.crc32(b, 0xFFFFFFFF) ^ 0xFFFFFFFF
struct.pack_into('<I', header, 0x004, crc(header[0x008:0x1DF]))
struct.pack_into('<I', header, 0x20C, crc(header[0x008:0x20C]))
rng = random.Random(13)
with open(sys.argv[4], 'wb') as f:
    for _ in range(count):
        f.write(header + rng.randbytes(size - len(header)))
EOF
}

# A copy of the store with byte $2 (an offset from its start) inverted.
flipped() {
    python3 - "$store" "$1" "$2" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[int(sys.argv[3], 0)] ^= 0xFF
open(sys.argv[2], 'wb').write(data)
EOF
}

# Runs pstfind --details on $1 and checks its header line; prints the
# line for position $2 without it.
details_of() {
    local out
    out=$("$pstfind" --details "$1") || fail "pstfind --details $1 exited with $?"
    [ "$(head -1 <<<"$out")" = $'position\tformat\theader\tsize\tcomplete\tencryption\tb-trees\tmessages\tblocks' ] ||
        fail "--details header line: $(head -1 <<<"$out")"
    awk -F '\t' -v p="$2" 'NR > 1 && $1 == p' <<<"$out"
}

# Carves image $1 into directory $2 (which must not exist yet); checks that
# standard output is the positions pstfind prints without --carve and that
# the report is well-formed.
carve() {
    local image=$1 dir=$2 plain got
    plain=$("$pstfind" "$image") || fail "pstfind $image exited with $?"
    got=$("$pstfind" --carve "$dir" "$image") || fail "pstfind --carve $dir $image exited with $?"
    [ "$got" = "$plain" ] || fail "--carve printed [$got], not the positions [$plain]"
    xmllint --noout "$dir/report.xml" || fail "$dir/report.xml is not well-formed"
    [ "$(xmllint --xpath 'string(//*[local-name()="run"]/@hits)' "$dir/report.xml")" = "$(grep -c . <<<"$got")" ] &&
        [ "$(xmllint --xpath 'string(//*[local-name()="run"]/@not_listed)' "$dir/report.xml")" = 0 ] ||
        fail "$dir/report.xml does not list every hit printed"
    digests_match "$dir"
}

# One line per fileobject of report $1, tab-separated: position, filename
# (- when not carved), filesize, md5, sha256, outcome (carved:END or
# not:REASON), header, complete, b-trees.
report_lines() {
    python3 - "$1" <<'EOF'
import sys
import xml.etree.ElementTree as ET
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
P = '{urn:pstfind:carve-report:1}'
root = ET.parse(sys.argv[1]).getroot()
for fo in root.iter(D + 'fileobject'):
    hit = fo.find(P + 'hit')
    carved, not_carved = hit.find(P + 'carved'), hit.find(P + 'not_carved')
    outcome = 'carved:' + carved.get('end') if carved is not None else 'not:' + not_carved.get('reason')
    digest = {h.get('type'): h.text for h in fo.findall(D + 'hashdigest')}
    print('\t'.join([hit.get('position'), fo.findtext(D + 'filename', '-'), fo.findtext(D + 'filesize', '-'),
                     digest.get('md5', '-'), digest.get('sha256', '-'), outcome, hit.get('header', '-'),
                     hit.get('complete', '-'), hit.get('btrees', '-')]))
EOF
}

# The report's line for position $2.
report_line() { report_lines "$1" | awk -F '\t' -v p="$2" '$1 == p'; }

# Checks that $dir/$pos.pst is the whole store, byte for byte, that the
# report and --details say so, and that the readers agree.
expect_whole_carve() {
    local image=$1 dir=$2 pos=$3 line
    [ -f "$dir/$pos.pst" ] || fail "no $dir/$pos.pst"
    [ "$(sha256 "$dir/$pos.pst")" = "$store_sha256" ] || fail "$dir/$pos.pst is not the store byte for byte"
    line=$(report_line "$dir/report.xml" "$pos")
    IFS=$'\t' read -r _ name size _ sum outcome header complete btrees <<<"$line"
    [ "$name" = "$pos.pst" ] && [ "$size" = "$store_size" ] && [ "$sum" = "$store_sha256" ] &&
        [ "$outcome" = carved:complete ] && [ "$header" = ok ] && [ "$complete" = yes ] && [ "$btrees" = ok ] ||
        fail "report for $pos: [$line]"
    [ "$(details_of "$image" "$pos")" = "$pos"$'\t'"unicode"$'\t'"ok"$'\t'"$store_size"$'\t'"yes"$'\t'"compressible"$'\t'"ok"$'\t'"71/71"$'\t'"2274/2274" ] ||
        fail "--details for $pos: [$(details_of "$image" "$pos")]"
    readers_agree "$store" "$dir/$pos.pst"
}

# An ext4 file system in which the store was written and then deleted by
# the kernel's own ext4, through a loop mount in a mount namespace of this
# script's (mke2fs -d and debugfs would leave the store's zero blocks out
# as holes, and a carve could never match it); sets fs_pos to where the
# store's first byte lies on the disk.
deleted_disk() {
    need mke2fs debugfs unshare mount
    mke2fs -q -F -t ext4 -b 4096 fs.img 64M >/dev/null 2>&1
    noise 300000 1 > before
    noise 70001 2 > after
    mkdir mnt
    in_fs() { unshare -m --propagation private bash -c 'mount -o loop fs.img mnt && eval "$1"; s=$?; umount mnt; exit $s' _ "$1"; }
    in_fs 'cp before mnt/ && cp --sparse=never "'"$store"'" mnt/mail.pst && cp after mnt/' 2>/dev/null ||
        skip "cannot loop-mount an ext4 image (needs root and a loop device)"
    local first count extents
    first=$(debugfs -R "bmap /mail.pst 0" fs.img 2>/dev/null)
    count=$(( (store_size + 4095) / 4096 ))
    extents=$(debugfs -R "stat /mail.pst" fs.img 2>/dev/null | sed -n '/^EXTENTS:/{n;p}')
    [ "$extents" = "(0-$((count - 1))):$first-$((first + count - 1))" ] ||
        fail "ext4 did not lay mail.pst out in one run: $extents"
    in_fs 'rm mnt/mail.pst' || fail "cannot delete mail.pst"
    debugfs -R "stat /mail.pst" fs.img 2>&1 | grep -q 'File not found' || fail "mail.pst is still in the file system"
    fs_pos=$((first * 4096))
    [ "$("$pstfind" fs.img)" = "$fs_pos" ] || fail "pstfind fs.img does not find the deleted store at $fs_pos"
}

case $case_name in
odd-position)
    pos=$((1048576 + 7))
    { noise "$pos" 3; cat "$store"; noise 300001 4; } > disk.img
    carve disk.img out
    [ "$(ls out)" = "$pos.pst"$'\n'"report.xml" ] || fail "out holds: $(ls out | tr '\n' ' ')"
    expect_whole_carve disk.img out "$pos"
    ok "carved at $pos byte for byte; pffinfo and readpst agree"
    ;;
deleted)
    deleted_disk
    carve fs.img out
    expect_whole_carve fs.img out "$fs_pos"
    ok "deleted store at $fs_pos recovered byte for byte; readpst extracts the same messages"
    ;;
pipe-ewf)
    need ewfacquirestream
    deleted_disk
    got=$(cat fs.img | "$pstfind" --carve piped -) || fail "pstfind --carve piped - exited with $?"
    [ "$got" = "$fs_pos" ] || fail "through a pipe: printed [$got]"
    xmllint --noout piped/report.xml || fail "piped/report.xml is not well-formed"
    [ "$(sha256 "piped/$fs_pos.pst")" = "$store_sha256" ] || fail "the carve through a pipe differs"
    [ "$(python3 -c 'import sys, xml.etree.ElementTree as E; print(E.parse(sys.argv[1]).getroot().find(".//{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}image_filename").text)' piped/report.xml)" = - ] ||
        fail "the report does not name standard input as -"
    ewfacquirestream -q -c deflate:fast -S 1048576 -t fs < fs.img > ewf.log 2>&1 || fail "ewfacquirestream failed"
    [ -e fs.E02 ] || fail "fs.E01 is not a set of several segments"
    carve fs.E01 ewf
    [ "$(sha256 "ewf/$fs_pos.pst")" = "$store_sha256" ] || fail "the carve from fs.E01 differs"
    readers_agree "$store" "ewf/$fs_pos.pst"
    ok "the same carve through a pipe and from an EWF set"
    ;;
cut-short)
    pos=4096
    keep=$((5 * 1024 * 1024))
    { noise "$pos" 5; head -c "$keep" "$store"; } > disk.img
    carve disk.img out
    [ "$(stat -c %s "out/$pos.pst")" = "$keep" ] || fail "the carve is $(stat -c %s "out/$pos.pst") bytes, not $keep"
    cmp -s "out/$pos.pst" <(head -c "$keep" "$store") || fail "the carve is not the store's first $keep bytes"
    line=$(report_line out/report.xml "$pos")
    IFS=$'\t' read -r _ name size _ _ outcome header complete _ <<<"$line"
    [ "$size" = "$keep" ] && [ "$outcome" = carved:image-ended ] && [ "$header" = ok ] && [ "$complete" = truncated ] ||
        fail "report for the cut store: [$line]"
    IFS=$'\t' read -r _ _ header size complete _ <<<"$(details_of disk.img "$pos")"
    [ "$header" = ok ] && [ "$size" = "$store_size" ] && [ "$complete" = truncated ] ||
        fail "--details for the cut store: [$(details_of disk.img "$pos")]"
    # The readers agree that it is cut: readpst finds no root.
    rm -rf rp && mkdir rp
    if readpst -D -o rp "out/$pos.pst" > rp.log 2>&1; then fail "readpst read the cut store without complaint"; fi
    grep -q 'Could not get root record' rp.log || fail "readpst: $(tail -2 rp.log)"
    ok "carved as truncated, $keep of $store_size bytes, and reported so"
    ;;
bad-header)
    flipped bad.pst 0x100
    pffinfo bad.pst >/dev/null 2>&1 && fail "pffinfo accepts the flipped header, so the case proves nothing"
    pos=8192
    { noise "$pos" 6; cat bad.pst; } > disk.img
    carve disk.img out
    [ ! -e "out/$pos.pst" ] || fail "a header whose checksum fails was carved"
    IFS=$'\t' read -r _ _ header _ <<<"$(details_of disk.img "$pos")"
    [ "$header" = bad-crc ] || fail "--details: [$(details_of disk.img "$pos")]"
    line=$(report_line out/report.xml "$pos")
    IFS=$'\t' read -r _ name _ _ _ outcome header _ <<<"$line"
    [ "$name" = - ] && [ "$outcome" = not:header-bad-crc ] && [ "$header" = bad-crc ] ||
        fail "report for the bad header: [$line]"
    ok "bad-crc, not carved, reported (pffinfo rejects the same header)"
    ;;
bad-root)
    # The first byte of the node B-tree's root page: readpst then finds no
    # root record.
    flipped bad.pst $((0xd45a00))
    rm -rf rp && mkdir rp
    if readpst -D -o rp bad.pst > rp.log 2>&1; then fail "readpst reads the damaged store, so the case proves nothing"; fi
    pos=12288
    { noise "$pos" 7; cat bad.pst; noise 4096 8; } > disk.img
    carve disk.img out
    IFS=$'\t' read -r _ _ header _ complete _ btrees _ <<<"$(details_of disk.img "$pos")"
    [ "$header" = ok ] && [ "$complete" = yes ] && [ "$btrees" = bad ] ||
        fail "--details for the damaged store: [$(details_of disk.img "$pos")]"
    line=$(report_line out/report.xml "$pos")
    IFS=$'\t' read -r _ _ _ _ _ _ _ _ btrees <<<"$line"
    [ "$btrees" = bad ] || fail "report for the damaged store: [$line]"
    # Its header is sound, so it is carved all the same: evidence as it is.
    cmp -s "out/$pos.pst" bad.pst || fail "the damaged store was not carved byte for byte"
    ok "b-trees bad in --details and in the report, carved as it is"
    ;;
adversarial)
    # The store's header every 4 KiB, 100 times: each declares 14 MB, so
    # every carve is still open when the next header comes.
    head -c 4096 "$store" > one
    for _ in $(seq 100); do cat one; done > disk.img
    noise 4096 9 >> disk.img
    carve disk.img out
    positions=$("$pstfind" disk.img)
    [ "$(wc -l <<<"$positions")" = 100 ] || fail "expected 100 hits"
    report_lines out/report.xml > lines
    [ "$(cut -f1 lines | sort -n)" = "$positions" ] || fail "the report does not list every hit exactly once"
    carved=$(grep -c $'\tcarved:' lines || true)
    refused=$(grep -c $'\tnot:too-many-open-carves\t' lines || true)
    [ "$carved" = 64 ] || fail "$carved carves, not the bound of 64"
    [ "$refused" = 36 ] || fail "$refused hits reported as too many open carves, not 36"
    [ "$(ls out | grep -c '\.pst$')" = 64 ] || fail "out holds $(ls out | grep -c '\.pst$') carves"
    ok "64 carves open at once, the other 36 hits reported as not carved"
    # Small stores back to back: each carve ends before the next header, so
    # all are carved, however the bytes arrive.
    small_stores 3000 600 small.img
    for how in file pipe; do
        if [ $how = file ]; then carve small.img "small-$how"; else cat small.img | "$pstfind" --carve "small-$how" - > /dev/null; fi
        n=$(ls "small-$how" | grep -c '\.pst$')
        [ "$n" = 3000 ] || fail "$n of 3000 small stores back to back carved from a $how"
        [ "$(grep -c 'end="complete"' "small-$how/report.xml")" = 3000 ] || fail "not every small store carved complete from a $how"
    done
    ok "3000 small stores back to back, each carved whole from a file and a pipe"
    ;;
edges)
    pos=$((2 * 1048576 + 3))
    { noise "$pos" 11; cat "$store"; noise 5000 12; } > disk.img
    # Nothing is ever overwritten: a folder with anything in it is refused
    # before a byte is read; an empty one is taken.
    mkdir full && touch full/keep
    status=0
    "$pstfind" --carve full disk.img > out.txt 2> err.txt || status=$?
    [ "$status" = 1 ] && [ ! -s out.txt ] && [ "$(cat err.txt)" = "Failed to carve into full: the directory is not empty" ] ||
        fail "a folder that is not empty: status $status, [$(cat err.txt)]"
    [ "$(ls full)" = keep ] || fail "the folder that was not empty changed: $(ls full)"
    mkdir empty
    carve disk.img empty
    [ "$(sha256 "empty/$pos.pst")" = "$store_sha256" ] || fail "the carve into an empty folder differs"
    # A range that ends inside the store cuts its carve where the reading
    # ended, and says so.
    end=$((pos + 1048576))
    "$pstfind" --range "0-$end" --carve ranged disk.img > out.txt || fail "--range --carve exited with $?"
    [ "$(cat out.txt)" = "$pos" ] || fail "--range --carve printed [$(cat out.txt)]"
    IFS=$'\t' read -r _ _ size _ _ outcome _ <<<"$(report_line ranged/report.xml "$pos")"
    [ "$outcome" = carved:range-ended ] || fail "the carve cut by the range: [$outcome]"
    cmp -s "ranged/$pos.pst" <(head -c "$size" "$store") || fail "the carve cut by the range is not the store's first bytes"
    # Through a pipe the length of the image is not known and the root
    # pages come later: --details says unknown and -; the report, written
    # when the carve is done, has checked the pages as they passed.
    IFS=$'\t' read -r _ _ header _ complete _ btrees messages blocks <<<"$(cat disk.img | "$pstfind" --details - | awk -F '\t' -v p="$pos" '$1 == p')"
    [ "$header" = ok ] && [ "$complete" = unknown ] && [ "$btrees" = - ] && [ "$messages" = - ] && [ "$blocks" = - ] ||
        fail "--details through a pipe: [$header $complete $btrees $messages $blocks]"
    cat disk.img | "$pstfind" --carve piped - > /dev/null || fail "--carve through a pipe exited with $?"
    IFS=$'\t' read -r _ _ _ _ sum outcome header complete btrees <<<"$(report_line piped/report.xml "$pos")"
    [ "$sum" = "$store_sha256" ] && [ "$outcome" = carved:complete ] && [ "$btrees" = ok ] ||
        fail "the report of the carve through a pipe: [$sum $outcome $btrees]"
    ok "a folder that is not empty refused, a range's end cuts the carve, a pipe's carve checked as it passed"
    ;;
full-disk)
    again_in_namespace "$self" full-disk-inside
    ;;
full-disk-inside)
    mkdir small
    mount -t tmpfs -o size=8m tmpfs small || skip "cannot mount a tmpfs"
    trap 'cd / && { umount "$work/small" "$work/tiny" 2>/dev/null || true; } && rm -rf "$work"' EXIT
    pos=512
    { noise "$pos" 10; cat "$store"; } > disk.img
    status=0
    "$pstfind" --carve small/out disk.img > out.txt 2> err.txt || status=$?
    [ "$status" = 1 ] || fail "exit status $status on a full disk, not 1"
    grep -qx "Failed to write small/out/$pos.pst: No space left on device" err.txt || fail "standard error: $(cat err.txt)"
    xmllint --noout small/out/report.xml || fail "no well-formed report of what completed"
    line=$(report_line small/out/report.xml "$pos")
    IFS=$'\t' read -r _ _ size _ _ outcome _ <<<"$line"
    [ "$outcome" = carved:write-failed ] || fail "report for the carve that filled the disk: [$line]"
    [ "$size" -lt "$store_size" ] || fail "the report says $size bytes were written"
    cmp -s "small/out/$pos.pst" <(head -c "$size" "$store") || fail "the bytes written are not the store's"
    ok "Failed to write, status 1, and the report says how far the carve got"
    # 64 carves open when the disk fills: the report still closes, with
    # every hit up to the one whose carve could not be written. The headers
    # of 100 stores of 200,000 bytes, 1,000 bytes apart.
    mkdir tiny
    mount -t tmpfs -o size=1m tmpfs tiny || skip "cannot mount a second tmpfs"
    small_stores 100 200000 stores.img
    python3 -c "import sys; d = open(sys.argv[1], 'rb').read(); open(sys.argv[2], 'wb').write(b''.join(d[i * 200000:i * 200000 + 1000] for i in range(100)) + d[:200000])" stores.img many.img
    status=0
    "$pstfind" --carve tiny/out many.img > out.txt 2> err.txt || status=$?
    [ "$status" = 1 ] && grep -q '^Failed to write tiny/out/' err.txt || fail "64 open carves on a full disk: status $status, [$(cat err.txt)]"
    xmllint --noout tiny/out/report.xml || fail "64 open carves on a full disk: no well-formed report"
    reported=$(report_lines tiny/out/report.xml | cut -f1 | sort -n)
    [ -n "$reported" ] && [ "$reported" = "$("$pstfind" many.img | head -n "$(wc -l <<<"$reported")")" ] ||
        fail "64 open carves on a full disk: the report does not list the hits up to the failure"
    [ "$(report_lines tiny/out/report.xml | grep -c $'\tcarved:write-failed\t')" -ge 1 ] ||
        fail "64 open carves on a full disk: no carve reported cut short by the full disk"
    # Every hit printed is in the report, or counted as not listed.
    printed=$(wc -l < out.txt)
    [ "$printed" = 101 ] || fail "64 open carves on a full disk: $printed hits printed, not 101"
    listed=$(xmllint --xpath 'string(//*[local-name()="run"]/@hits)' tiny/out/report.xml)
    unlisted=$(xmllint --xpath 'string(//*[local-name()="run"]/@not_listed)' tiny/out/report.xml)
    [ "$listed" = "$(wc -l <<<"$reported")" ] && [ -n "$unlisted" ] && [ $((listed + unlisted)) = "$printed" ] ||
        fail "64 open carves on a full disk: $printed hits printed, the report lists $listed and counts [$unlisted] not listed"
    ok "64 carves open on a full disk: Failed to write, status 1, the report closed with every hit up to the failure ($listed listed, $unlisted counted as not)"
    # The same with standard output's reader gone from the start: the run
    # dies by SIGPIPE with its report closed, as the full disk's when the
    # hits go out and find the reader gone only as the full disk ends the
    # run, or as stopped when the scan, waiting more than 100 ms for a
    # block (a loaded machine, a sanitizer), looked for the reader first.
    rm -rf tiny/out
    status=$(python3 -c 'import os, subprocess, sys
r, w = os.pipe()
os.close(r)
print(subprocess.run(sys.argv[1:], stdout=w, stderr=subprocess.DEVNULL).returncode)' "$pstfind" --carve tiny/out many.img)
    [ "$status" = -13 ] || fail "a full disk with the reader gone: status $status, not death by SIGPIPE"
    [ ! -e tiny/out/report.xml.partial ] && xmllint --noout tiny/out/report.xml ||
        fail "a full disk with the reader gone: the report was not closed"
    end=$(xmllint --xpath 'string(//*[local-name()="run"]/@end)' tiny/out/report.xml)
    [ "$end" = write-failed ] || [ "$end" = stopped ] ||
        fail "a full disk with the reader gone: the report says the run ended [$end]"
    ok "a full disk with standard output's reader gone: the report closed as $end, death by SIGPIPE"
    ;;
*)
    fail "unknown case"
    ;;
esac
