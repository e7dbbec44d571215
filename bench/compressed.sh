#!/usr/bin/env bash
# What reading a compressed file through its file system costs (--files):
# an NTFS volume (mkntfs, 4 KiB clusters) whose /Mail folder ntfs-3g
# compresses, holding one file of MiB of words (which compress) and MiB
# of random bytes (which do not) in turn, enron.pst at its end. Against
# cat of the volume (the read limit's probe), --details without --files
# (the scan alone), and The Sleuth Kit's icat of the file (the peer that
# reads it through the same library); each run timed RUNS times,
# page-cached, medians, their ratios to cat and peak resident memory;
# then whether pstfind's carve and icat's copy end in enron.pst.
#
#   bench/compressed.sh [PSTFIND]   RUNS=5, MIB=1024 by default
#
# MIB sets the file's size before enron.pst. Needs root (a mount namespace
# and FUSE), twice MIB free in $TMPDIR (default /tmp), ntfs-3g, sleuthkit
# and enron.pst in fixtures/ (tests/fetch_fixtures.sh). Not part of the
# test suite: quote ratios from one run, never absolute times.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# median, timed, row, to_cat, in_ntfs
source "$here/lib.sh"
top=$(dirname "$here")
pstfind=$(realpath "${1:-$top/build/release/pstfind}")
runs=${RUNS:-5}
mib=${MIB:-1024}
store=$top/fixtures/enron.pst
[ -f "$store" ] || { echo "bench: $store is missing: run tests/fetch_fixtures.sh" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench: needs GNU time (Debian: time)" >&2; exit 1; }
for tool in mkntfs ntfs-3g icat ifind unshare python3; do
    command -v "$tool" > /dev/null || { echo "bench: needs $tool (Debian: ntfs-3g, sleuthkit, util-linux, python3)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-compressed.XXXXXX")
trap 'if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi' EXIT
cd "$work"

python3 - "$mib" "$store" > file.bin <<'EOF'
import random, sys
r = random.Random(5)
words = [bytes(r.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9))) for _ in range(5000)]
text = b' '.join(r.choice(words) for _ in range(200000))[:1 << 20]
out = sys.stdout.buffer
for i in range(int(sys.argv[1])):
    out.write(text if i % 2 == 0 else r.randbytes(1 << 20))
out.write(open(sys.argv[2], 'rb').read())
EOF
# The folder's compressed attribute (0x800), as Windows' "compress
# contents" sets it; ntfs-3g compresses what is then written in it.
cat > compress.py <<'EOF'
import os, sys
a = int.from_bytes(os.getxattr(sys.argv[1], 'system.ntfs_attrib_be'), 'big')
os.setxattr(sys.argv[1], 'system.ntfs_attrib_be', (a | 0x800).to_bytes(4, 'big'))
EOF
truncate -s $((mib + 256))M fs.img
mkntfs -q -F -Q -c 4096 fs.img > /dev/null 2>&1
in_ntfs 'mkdir mnt/Mail && python3 compress.py mnt/Mail && cp file.bin mnt/Mail/file.bin'
rm file.bin
inode=$(ifind -n /Mail/file.bin fs.img)

cat fs.img > /dev/null
{
    printf 'run\tmedian s\tpeak KiB\n'
    row cat "cat fs.img > /dev/null"
    row "--details" "'$pstfind' --details fs.img"
    row "--details --files" "'$pstfind' --details --files fs.img"
    row "--carve --files" "'$pstfind' --carve out --files fs.img"
    row "icat $inode" "icat fs.img $inode > /dev/null"
} > table.tsv
to_cat table.tsv
"$pstfind" --details --files fs.img | cut -f1,8,9,13,15,17 | column -t
rm -rf out && "$pstfind" --carve out --files fs.img > /dev/null
cmp -s out/*-"$inode"-*.pst "$store" && echo "carve: enron.pst byte for byte" || echo "carve: not enron.pst byte for byte"
icat fs.img "$inode" | tail -c "$(stat -c %s "$store")" | cmp -s - "$store" && echo "icat: ends in enron.pst" ||
    echo "icat: does not end in enron.pst"
