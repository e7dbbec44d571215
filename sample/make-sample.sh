#!/bin/sh
# Rebuilds sample.img: 8192 bytes of filler with PST headers and near misses
# at known places. pstfind reports 0, 1000 and 5000.
set -eu
out=${1:-sample.img}
# 8 KiB of repeated text as filler.
yes 'filler bytes of a disk image ' | head -c 8192 > "$out"
put() { # put POSITION BYTES (printf escapes)
    printf "$2" | dd of="$out" bs=1 seek="$1" conv=notrunc status=none
}
put 0    '!BDN\001\002\003\004SM\027\000'  # version 23
put 1000 '!BDN\000\000\000\000SM\016\000'  # version 14
put 2000 '!BDN\000\000\000\000SM\026\000'  # version 22: not a header
put 3000 '!BDN\000\000\000\000MS\027\000'  # client magic reversed: not a header
put 4000 '!BDn\000\000\000\000SM\027\000'  # magic in another case: not a header
put 5000 '!BDN\377\377\377\377SM\017\000'  # version 15
put 7700 '!BDN\000\000\000\000SM\027\000'  # 492 bytes from the end: not tested
