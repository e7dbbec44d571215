#!/usr/bin/env bash
# Times pstfind against its peers on made-up images and prints a table of
# medians, throughput and ratios, plus peak resident memory.
#
#   bench/run.sh [PSTFIND]        (default: build/release/pstfind, built if missing)
#
# Needs about 9 GiB free in $TMPDIR (default /tmp); everything it makes
# there is removed at the end. Run as root to include the cold-cache rows
# (the page cache is dropped before each of their runs). Not part of the
# test suite; quote ratios from one run, never absolute times.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
pstfind=${1:-$top/build/release/pstfind}
if [ ! -x "$pstfind" ]; then
    (cd "$top" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
fi

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v rg >/dev/null || need+=(ripgrep)
[ -x /usr/bin/time ] || need+=(time)
command -v python3 >/dev/null || need+=(python3)
command -v ewfacquirestream >/dev/null || need+=(ewf-tools)
command -v taskset >/dev/null || need+=(util-linux)
if ((${#need[@]})); then
    if [ "$(id -u)" = 0 ]; then
        apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
    else
        echo "bench: please install ${need[*]}" >&2
        exit 1
    fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

c++ -O2 -o getc_ref "$here/getc_ref.cc"

# repeat UNIT SIZE OUT: UNIT's bytes over and over, SIZE bytes in all.
repeat() {
    cp "$1" "$3"
    while [ "$(stat -c %s "$3")" -lt "$2" ]; do
        cat "$3" "$3" > "$3.tmp" && mv "$3.tmp" "$3"
    done
    truncate -s "$2" "$3"
}
# put FILE POSITION BYTES: overwrite in place (printf escapes).
put() { printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

header='!BDN\001\002\003\004SM\027\000'
echo "bench: making images in $work" >&2
head -c 2G /dev/urandom > random.img
for p in 0 123456789 1000000000 2147483000; do put random.img "$p" "$header"; done
printf '!' > u && repeat u $((512 << 20)) bangs.img
printf '!BDN' > u && repeat u $((512 << 20)) magic.img
# Near misses back to back: each fails only on its version or client magic.
printf '!BDN\0\0\0\0SM\026\0!BDN\0\0\0\0SO\027\0!BDN\0\0\0\0SM\027\001' > u && repeat u $((512 << 20)) nearmiss.img
# A real header every 300 bytes.
{ printf "$header"; head -c 288 /dev/zero; } > u && repeat u $((512 << 20)) headers.img
rm u
# A disk as an examiner receives one: half never written (zeros), a quarter
# text, a quarter random bytes (compressed or encrypted files), a MiB of
# each in turn, five headers; acquired as an E01 set the usual way, deflate
# at its fast level (about 660 MiB in one segment).
python3 - disk.img <<'PY'
import os, random, sys
MiB = 1 << 20
rng = random.Random(7)
words = (b"the mail store was found on the disk of a user who kept every message from the "
         b"quarterly report and its reply to legal about a meeting on monday invoice attached "
         b"please see below regards").split()
pool = b" ".join(rng.choices(words, k=(4 * MiB) // 5))
with open(sys.argv[1], "wb") as f:
    for n in range(2048):
        kind = ("zero", "text", "zero", "random")[n % 4]
        if kind == "zero":
            block = bytearray(MiB)
        elif kind == "text":
            at = rng.randrange(len(pool) - MiB)
            block = bytearray(pool[at:at + MiB])
        else:
            block = bytearray(os.urandom(MiB))
        if n in (1, 3, 700, 1337, 2046):
            block[12345:12345 + 12] = b"!BDN\1\2\3\4SM\x17\x00"
        f.write(block)
PY
ewfacquirestream -q -c deflate:fast -t disk < disk.img > /dev/null 2>&1
# The random image again as a split set of 16 pieces of 128 MiB.
split -d -a 3 --numeric-suffixes=1 -n 16 random.img random.
pieces=$(printf 'random.%03d ' $(seq 1 16))
# Images written just now sit in the page cache as they were written; an
# examiner's image arrives there read from disk. Where we may, drop them and
# read them back in.
if [ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ]; then
    sync && echo 3 > /proc/sys/vm/drop_caches
fi
cat ./*.img disk.E01 random.[0-9]* > /dev/null

pattern='(?s-u)!BDN....SM[\x0E\x0F\x17]\x00'
runs=${RUNS:-10}
rows=()

# bench NAME IMAGE [hyperfine options]: pstfind, ripgrep and cat on one image.
bench() {
    local name=$1 img=$2
    shift 2
    hyperfine -N -i -w 1 -r "$runs" "$@" --export-json "$name.json" \
        -n pstfind "$pstfind $img" \
        -n ripgrep "rg -a -b -o --mmap --no-line-number '$pattern' $img" \
        -n cat "cat $img" >/dev/null
    rows+=("$name:$img")
}

# pstfind reads E01 and split sets from the release that adds them on; before
# it, their rows are left out with a note. Each probe holds one header whose
# position only a reader of the container prints.
printf "$header" > probe.img && head -c 1012 /dev/zero >> probe.img
ewfacquirestream -q -c deflate:best -t probe < probe.img > /dev/null 2>&1
{ head -c 500 /dev/zero; cat probe.img; } | head -c 1024 | split -b 512 -d -a 3 --numeric-suffixes=1 - probe.
notes=()
e01=yes
[ "$("$pstfind" probe.E01 2>/dev/null)" = 0 ] || { e01=no; notes+=("E01 rows left out: pstfind does not read E01 sets yet"); }
pieces_ok=yes
[ "$("$pstfind" probe.001 2>/dev/null)" = 500 ] || { pieces_ok=no; notes+=("split rows left out: pstfind does not read split sets yet"); }

# The scan must agree with the byte-at-a-time baseline before it is timed.
if ! cmp -s <("$pstfind" random.img) <(./getc_ref random.img); then
    echo "bench: pstfind and the getc baseline disagree on random.img" >&2
    exit 1
fi

if [ $e01 = yes ] && ! cmp -s <("$pstfind" disk.E01) <("$pstfind" disk.img); then
    echo "bench: pstfind disk.E01 and pstfind disk.img disagree" >&2
    exit 1
fi
if [ $pieces_ok = yes ] && ! cmp -s <("$pstfind" random.001) <("$pstfind" random.img); then
    echo "bench: pstfind random.001 (the split set) and pstfind random.img disagree" >&2
    exit 1
fi

bench random random.img
hyperfine -i -w 1 -r 3 --export-json random-getc.json -n getc "./getc_ref random.img" >/dev/null
hyperfine -i -w 1 -r "$runs" --export-json pipe.json \
    -n pstfind "cat random.img | $pstfind /dev/stdin" \
    -n ripgrep "cat random.img | rg -a -b -o --no-line-number '$pattern'" \
    -n cat "cat random.img | cat" >/dev/null
rows+=("pipe:random.img")
for w in bangs magic nearmiss headers; do
    bench "$w" "$w.img"
done
# The E01 set read by pstfind through libewf, on all cores and on one;
# against the same media exported by ewfexport into a pipe, and the export
# alone, and pstfind on the raw image. ewfexport -t - writes the media to
# standard output, then a line of its own ("ewfexport: SUCCESS"): the pipe's
# pstfind scans 19 bytes more.
if [ $e01 = yes ]; then
    export="ewfexport -u -q -f raw -t - disk.E01"
    hyperfine -i -w 1 -r "$runs" --export-json e01.json \
        -n pstfind "$pstfind disk.E01" \
        -n "1 core" "taskset -c 0 $pstfind disk.E01" \
        -n "export|pstfind" "$export 2>/dev/null | $pstfind /dev/stdin" \
        -n export "$export >/dev/null 2>&1" \
        -n raw "$pstfind disk.img" >/dev/null
    rows+=("e01:disk.img")
fi
# The random image as 16 pieces against the same bytes in one file; ripgrep
# and cat read the 16 files one after the other (ripgrep would search them
# in parallel otherwise, and finds no header cut by a piece boundary).
if [ $pieces_ok = yes ]; then
    hyperfine -N -i -w 1 -r "$runs" --export-json split.json \
        -n pstfind "$pstfind random.001" \
        -n "one file" "$pstfind random.img" \
        -n ripgrep "rg -j1 -a -b -o --mmap --no-line-number '$pattern' $pieces" \
        -n cat "cat $pieces" >/dev/null
    rows+=("split:random.img")
fi
if [ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ]; then
    runs=5 bench cold random.img --prepare 'sh -c "sync; echo 3 > /proc/sys/vm/drop_caches"'
fi

# Peak resident memory, in KiB.
for w in random bangs magic nearmiss headers; do
    for tool in pstfind ripgrep; do
        if [ $tool = pstfind ]; then cmd=("$pstfind" "$w.img"); else cmd=(rg -a -b -o --mmap --no-line-number "$pattern" "$w.img"); fi
        /usr/bin/time -o rss.tmp -f "%M" "${cmd[@]}" >/dev/null 2>&1 || true
        echo "$w $tool $(tail -n 1 rss.tmp)" >> rss.txt
    done
done
if [ $e01 = yes ]; then
    /usr/bin/time -o rss.tmp -f "%M" "$pstfind" disk.E01 >/dev/null 2>&1 || true
    echo "e01 pstfind $(tail -n 1 rss.tmp)" >> rss.txt
fi
if [ $pieces_ok = yes ]; then
    /usr/bin/time -o rss.tmp -f "%M" "$pstfind" random.001 >/dev/null 2>&1 || true
    echo "split pstfind $(tail -n 1 rss.tmp)" >> rss.txt
fi

python3 - "${rows[@]}" <<'PY'
import json, os, statistics, sys
rows = []
for arg in sys.argv[1:]:
    name, img = arg.split(":")
    size = os.path.getsize(img)
    res = {r["command"]: statistics.median(r["times"]) for r in json.load(open(name + ".json"))["results"]}
    if name == "random":
        res.update({r["command"]: statistics.median(r["times"]) for r in json.load(open("random-getc.json"))["results"]})
    rows.append((name, size, res))
# Time per byte against pstfind's on the random image (page-cached).
per_byte = {name: res["pstfind"] / size for name, size, res in rows}
print(f"{'workload':10} {'size':>8} {'tool':14} {'median s':>9} {'GB/s':>6} {'vs ripgrep':>10} {'vs random':>9}")
for name, size, res in rows:
    for tool, t in res.items():
        vs_rg = f"{t / res['ripgrep']:.2f}" if "ripgrep" in res else ""
        vs_random = f"{per_byte[name] / per_byte['random']:.2f}" if tool == "pstfind" and name != "random" else ""
        print(f"{name:10} {size / 2**20:7.0f}M {tool:14} {t:9.3f} {size / t / 1e9:6.2f} {vs_rg:>10} {vs_random:>9}")
print()
print("peak resident memory (KiB):")
for line in open("rss.txt"):
    w, tool, kib = line.split()
    print(f"  {w:10} {tool:8} {kib:>8}")
PY
for note in "${notes[@]}"; do echo "$note"; done
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r); $(date -u +%F)"
