#!/usr/bin/env bash
# Times pstfind against its peers on made-up images and prints a table of
# medians, throughput and ratios, plus peak resident memory.
#
#   bench/run.sh [PSTFIND [OLD]]  (default: build/release/pstfind, built if missing)
#
# OLD (or the environment's OLD) is an earlier build of pstfind, timed on
# one CPU beside this one on the raw images; its rows are left out without it.
#
# Needs about 9 GiB free in $TMPDIR (default /tmp); everything it makes
# there is removed at the end. Run as root to include the cold-cache rows
# (the page cache is dropped before each of their runs). Not part of the
# test suite; quote ratios from one run, never absolute times.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
pstfind=${1:-$top/build/release/pstfind}
old=${2:-${OLD:-}}
if [ ! -x "$pstfind" ]; then
    (cd "$top" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
fi
pstfind=$(realpath "$pstfind")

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

if [ -n "$old" ] && [ ! -x "$old" ]; then
    echo "bench: $old is not an executable" >&2
    exit 1
fi
[ -z "$old" ] || old=$(realpath "$old")
cpus=$(nproc)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

work=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

c++ -O2 -o getc_ref "$here/getc_ref.cc"
c++ -O2 -pthread -o read_threads "$here/read_threads.cc"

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
# Whole 524-byte headers back to back, the 512 bytes after each header's
# first 12 random, not zeros: the filter finds no quiet stretch between hits.
{ printf "$header"; head -c 512 /dev/urandom; } > u && repeat u $((512 << 20)) packed.img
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

# bench NAME IMAGE [hyperfine options and named commands]: pstfind on all
# CPUs and on one (and the old build on one), ripgrep and cat on one image;
# named commands given come after them.
bench() {
    local name=$1 img=$2
    shift 2
    local one=(-n "1 cpu" "taskset -c 0 $pstfind $img")
    [ -z "$old" ] || one+=(-n "1 cpu old" "taskset -c 0 $old $img")
    hyperfine -N -i -w 1 -r "$runs" --export-json "$name.json" \
        -n pstfind "$pstfind $img" "${one[@]}" \
        -n ripgrep "rg -a -b -o --mmap --no-line-number '$pattern' $img" \
        -n cat "cat $img" "$@" >/dev/null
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
if ! cmp -s <("$pstfind" packed.img) <(./getc_ref packed.img); then
    echo "bench: pstfind and the getc baseline disagree on packed.img" >&2
    exit 1
fi
# One CPU scans without threads ahead: the same lines, where they are dense.
for w in headers packed; do
    if ! cmp -s <("$pstfind" $w.img) <(taskset -c 0 "$pstfind" $w.img); then
        echo "bench: pstfind on all CPUs and on one disagree on $w.img" >&2
        exit 1
    fi
done
if [ -n "$old" ] && ! cmp -s <("$pstfind" random.img) <("$old" random.img); then
    echo "bench: pstfind and $old disagree on random.img" >&2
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

# The machine's limit: a plain read of the same mapping on every CPU, and
# on one.
bench random random.img -n "read $cpus" "./read_threads random.img $cpus" -n "read 1" "./read_threads random.img 1"
hyperfine -i -w 1 -r 3 --export-json random-getc.json -n getc "./getc_ref random.img" >/dev/null
hyperfine -i -w 1 -r "$runs" --export-json pipe.json \
    -n pstfind "cat random.img | $pstfind /dev/stdin" \
    -n ripgrep "cat random.img | rg -a -b -o --no-line-number '$pattern'" \
    -n cat "cat random.img | cat" >/dev/null
rows+=("pipe:random.img")
for w in bangs magic nearmiss headers packed; do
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
        -n "1 cpu" "taskset -c 0 $pstfind disk.E01" \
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

# Peak resident memory, in KiB, of pstfind on all CPUs and on one, and of
# ripgrep; measured while the images are still page-cached.
rss() {
    local w=$1 tool=$2
    shift 2
    /usr/bin/time -o rss.tmp -f "%M" "$@" >/dev/null 2>&1 || true
    echo "$w $tool $(tail -n 1 rss.tmp)" >> rss.txt
}
for w in random bangs magic nearmiss headers packed; do
    rss $w pstfind "$pstfind" $w.img
    rss $w 1cpu taskset -c 0 "$pstfind" $w.img
    rss $w ripgrep rg -a -b -o --mmap --no-line-number "$pattern" $w.img
done
if [ $e01 = yes ]; then
    rss e01 pstfind "$pstfind" disk.E01
    rss e01 1cpu taskset -c 0 "$pstfind" disk.E01
fi
if [ $pieces_ok = yes ]; then
    rss split pstfind "$pstfind" random.001
    rss split 1cpu taskset -c 0 "$pstfind" random.001
fi

if [ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ]; then
    drop='sh -c "sync; echo 3 > /proc/sys/vm/drop_caches"'
    # The cold scan against the plainest readers, each from an empty cache.
    runs=5 bench cold random.img --prepare "$drop" -n dd "dd if=random.img of=/dev/null bs=1M"
    # What a cold read leaves in the page cache: read the image once from an
    # empty cache, note how much of the cache is in 2 MiB folios, then time
    # warm scans of what that read left: how a page was read decides the
    # size of its folio, and that the cost of every later scan.
    hugepages() { awk '/^FileHugePages:/ {print $2}' /proc/meminfo; }
    after_cold() {
        local name=$1 before
        shift
        sync && echo 3 > /proc/sys/vm/drop_caches
        before=$(hugepages)
        "$@" >/dev/null 2>&1 || true
        echo "$name $before $(hugepages)" >> hugepages.txt
        hyperfine -N -i -w 1 -r 5 --export-json "warm-$name.json" \
            -n pstfind "$pstfind random.img" \
            -n ripgrep "rg -a -b -o --mmap --no-line-number '$pattern' random.img" >/dev/null
    }
    after_cold pstfind "$pstfind" random.img
    after_cold 1cpu taskset -c 0 "$pstfind" random.img
    after_cold cat cat random.img
    after_cold dd dd if=random.img of=/dev/null bs=1M
    after_cold ripgrep rg -a -b -o --mmap --no-line-number "$pattern" random.img
    after_cold read ./read_threads random.img "$cpus"
fi

CPUS=$cpus OLD="$old" python3 - "${rows[@]}" <<'PY'
import json, os, statistics, sys
cpus, have_old = os.environ["CPUS"], bool(os.environ["OLD"])
def medians(path):
    return {r["command"]: statistics.median(r["times"]) for r in json.load(open(path))["results"]}
rows = []
for arg in sys.argv[1:]:
    name, img = arg.split(":")
    size = os.path.getsize(img)
    res = medians(name + ".json")
    if name == "random":
        res.update(medians("random-getc.json"))
    rows.append((name, size, res))
by_name = {name: (size, res) for name, size, res in rows}
# Time per byte against the same tool's on the random image (page-cached).
scanners = ("pstfind", "1 cpu", "1 cpu old")
rsize, rres = by_name["random"]
def vs_random(name, tool):
    size, res = by_name[name]
    return res[tool] / size / (rres[tool] / rsize)
print(f"{'workload':10} {'size':>8} {'tool':14} {'median s':>9} {'GB/s':>6} {'vs ripgrep':>10} {'vs random':>9}")
for name, size, res in rows:
    for tool, t in res.items():
        vs_rg = f"{t / res['ripgrep']:.2f}" if "ripgrep" in res else ""
        vs_r = f"{vs_random(name, tool):.2f}" if tool in scanners and tool in rres and name != "random" else ""
        print(f"{name:10} {size / 2**20:7.0f}M {tool:14} {t:9.3f} {size / t / 1e9:6.2f} {vs_rg:>10} {vs_r:>9}")

warm = {}
if os.path.exists("hugepages.txt"):
    print()
    print("page cache after one cold read of random.img: FileHugePages (kB) before and after it,")
    print("then warm medians (s) of 5 runs")
    print(f"  {'cold reader':24} {'before':>8} {'after':>8} {'pstfind':>8} {'ripgrep':>8}")
    shown = {"pstfind": "pstfind", "1cpu": "taskset -c 0 pstfind", "cat": "cat", "dd": "dd bs=1M", "ripgrep": "ripgrep",
             "read": f"read_threads, {cpus} threads"}
    for line in open("hugepages.txt"):
        name, before, after = line.split()
        warm[name] = medians(f"warm-{name}.json")
        print(f"  {shown[name]:24} {before:>8} {after:>8} {warm[name]['pstfind']:8.3f} {warm[name]['ripgrep']:8.3f}")

rss = {}
for line in open("rss.txt"):
    w, tool, kib = line.split()
    rss.setdefault(w, {})[tool] = int(kib) if kib.isdigit() else None
print()
print("peak resident memory (KiB)")
print(f"  {'workload':10} {'pstfind':>8} {'1 cpu':>8} {'ripgrep':>8}")
for w, m in rss.items():
    print(f"  {w:10} " + " ".join(f"{m[t] if m.get(t) is not None else '':>8}" for t in ("pstfind", "1cpu", "ripgrep")))

# The targets, each with its figure. "No slower" allows 5%, about the
# spread of medians between runs on this shared machine.
targets = []
def target(what, figure, met):
    targets.append((what, figure, "met" if met else "NOT met"))
r = rres
target("random: all CPUs / ripgrep <= 0.35", f"{r['pstfind'] / r['ripgrep']:.2f}", r["pstfind"] / r["ripgrep"] <= 0.35)
target(f"random: all CPUs / read {cpus} <= 1.25", f"{r['pstfind'] / r['read ' + cpus]:.2f}", r["pstfind"] / r["read " + cpus] <= 1.25)
if "e01" in by_name:
    e = by_name["e01"][1]
    target("e01: throughput vs export|pstfind >= 4x", f"{e['export|pstfind'] / e['pstfind']:.2f}x", e["export|pstfind"] / e["pstfind"] >= 4)
    target("e01: throughput vs 1 cpu >= 5x", f"{e['1 cpu'] / e['pstfind']:.2f}x", e["1 cpu"] / e["pstfind"] >= 5)
if have_old:
    for name, size, res in rows:
        if "1 cpu old" in res:
            q = res["1 cpu"] / res["1 cpu old"]
            target(f"{name}: 1 cpu / 1 cpu old <= 1.05", f"{q:.2f}", q <= 1.05)
for name in ("headers", "packed"):
    res = by_name[name][1]
    q = vs_random(name, "1 cpu")
    target(f"{name}: 1 cpu per byte / random's <= 1.6", f"{q:.2f}", q <= 1.6)
    q = res["pstfind"] / res["1 cpu"]
    target(f"{name}: all CPUs / 1 cpu <= 1.05", f"{q:.2f}", q <= 1.05)
if warm:
    q = warm["pstfind"]["pstfind"] / warm["cat"]["pstfind"]
    target("warm pstfind after cold pstfind / after cat <= 1.05", f"{q:.2f}", q <= 1.05)
    c = by_name["cold"][1]
    best = min(c["cat"], c["dd"], c["ripgrep"])
    for tool in ("pstfind", "1 cpu"):
        q = c[tool] / best
        target(f"cold: {tool} / best of cat, dd, ripgrep <= 1.05", f"{q:.2f}", q <= 1.05)
for w, m in rss.items():
    cap = 65536 if w == "e01" else 16384
    worst = max((m[t] for t in ("pstfind", "1cpu") if m.get(t) is not None), default=None)
    if worst is not None:
        target(f"{w}: peak RSS < {cap // 1024} MiB", f"{worst / 1024:.1f} MiB", worst < cap)
print()
print("targets")
width = max(len(t[0]) for t in targets)
for what, figure, met in targets:
    print(f"  {what:{width}} {figure:>9}  {met}")
PY
for note in "${notes[@]}"; do echo "$note"; done
echo "machine: $cpus CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r); $(date -u +%F); load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
