#!/usr/bin/env bash
# Headers placed by other programs: a file system built by mke2fs and an
# archive built by tar decide where a PST file's first byte lands, and
# pstfind must report exactly there, from the path and from a pipe.
#
#   layout_test.sh PSTFIND ext4|ext4-e01|tar|blockdev
#
# Exits 77 (skipped) when the tools the case needs are missing.
set -euo pipefail
pstfind=$1
case_name=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-layout.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || PATH=$PATH:/sbin:/usr/sbin command -v "$tool" >/dev/null ||
            { echo "SKIP: $tool is not installed (Debian: e2fsprogs, tar, ewf-tools)" >&2; exit 77; }
    done
    export PATH=$PATH:/sbin:/usr/sbin
}

# A PST file: a header (format version $1) and random bytes behind it; and
# noise files of random bytes around it.
mkdir root
pst() { { printf '!BDN\001\002\003\004SM'"$2"'\000'; head -c "$3" /dev/urandom; } > "root/$1"; }
pst mail.pst '\027' 300000
pst old.pst '\016' 5000
head -c 123457 /dev/urandom > root/noise1
head -c 70001 /dev/urandom > root/noise2

# Checks that pstfind reports exactly the expected positions, from the path
# and from a pipe.
check() {
    local image=$1 expected=$2 got
    got=$("$pstfind" "$image") || fail "pstfind $image exited with $?"
    [ "$got" = "$expected" ] || fail "$image: expected [$expected], got [$got]"
    got=$(cat "$image" | "$pstfind" /dev/stdin) || fail "pstfind /dev/stdin exited with $?"
    [ "$got" = "$expected" ] || fail "$image through a pipe: expected [$expected], got [$got]"
    echo "ok: $image: $(echo "$expected" | tr '\n' ' ')"
}

# The file system's own account of where the two PST files start.
ext4() {
    mke2fs -q -F -t ext4 -b 4096 -d root fs.img 8M >&2
    block() { debugfs -R "bmap /$1 0" fs.img 2>/dev/null; }
    a=$(( $(block mail.pst) * 4096 )) b=$(( $(block old.pst) * 4096 ))
    [ "$a" -gt 0 ] && [ "$b" -gt 0 ] || fail "debugfs gave no block"
    printf '%s\n' "$a" "$b" | sort -n
}

case $case_name in
ext4)
    need mke2fs debugfs
    expected=$(ext4)
    check fs.img "$expected"
    ;;
ext4-e01)
    # The same file system acquired as an E01 set: positions count in the
    # media, not in a segment file. Stored uncompressed in 1 MiB segments
    # (the smallest ewfacquirestream makes), the headers lie in the segment
    # files too, at other offsets. A set is opened by path: no pipe here.
    need mke2fs debugfs ewfacquirestream
    expected=$(ext4)
    ewfacquirestream -q -c none -S 1048576 -t fs < fs.img >/dev/null 2>&1 || fail "ewfacquirestream failed"
    [ -e fs.E08 ] || fail "fs.E01 is not a set of 8 segments or more"
    got=$("$pstfind" fs.E01) || fail "pstfind fs.E01 exited with $?"
    [ "$got" = "$expected" ] || fail "fs.E01: expected [$expected], got [$got]"
    echo "ok: fs.E01: $(echo "$expected" | tr '\n' ' ')"
    ;;
tar)
    need tar
    tar -cf archive.tar -C root noise1 mail.pst noise2 old.pst
    # tar -R gives the block of each member's 512-byte header; its data
    # starts in the next block.
    at() { tar -tvR -f archive.tar | awk -v f="$1" '$NF == f { sub(":", "", $2); print ($2 + 1) * 512 }'; }
    check archive.tar "$(printf '%s\n' "$(at mail.pst)" "$(at old.pst)" | sort -n)"
    ;;
blockdev)
    # The tar archive again, behind a loop device: a block device is mapped
    # like a file, its length taken from the device.
    need tar losetup
    tar -cf archive.tar -C root noise1 mail.pst noise2 old.pst
    dev=$(losetup -f --show archive.tar 2>/dev/null) || { echo "SKIP: no loop device here" >&2; exit 77; }
    trap 'losetup -d "$dev"; rm -rf "$work"' EXIT
    check "$dev" "$("$pstfind" archive.tar)"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
