#!/usr/bin/env bash
# What checking and rebuilding stores costs:
#
# - SIZE GiB of real mixed content (copies of this machine's binaries and
#   libraries, text, zeros) holding five stores (enron.pst, the two small
#   Unicode stores and the two ANSI stores of tests/data), first each whole
#   where it lies (whole.img), then each in 14 fragments of 4 KiB clusters
#   spread out of order (fragmented.img: the same file, its stores' places
#   written over, so that one image's room is needed);
# - a store of BIG_MIB MiB (300) that bench/big_store.py builds from
#   enron.pst's messages, a quarter of them deleted, alone; with OLD a build
#   from before the search for deleted mail, the carves' difference is that
#   search's cost, and after the table, how many bytes of each carved store
#   the search read (the report's read_bytes);
# - crafted images that a rebuild must survive in bounded time and memory
#   (bench/crafted.py): B-trees naming one page on every entry of 7 levels,
#   4 headers on 256 MiB and 16 on 512 MiB; one page present 262,144 times
#   and named from 20 entries.
#
# Each is carved with this pstfind and with OLD (an earlier build) when
# given, and read with cat as the read limit's probe; the table gives
# medians of RUNS runs (page-cached where the image fits), their ratios to
# cat, and peak resident memory. OLD's runs on the crafted images are cut
# at CUT seconds.
#
#   bench/rebuild.sh [PSTFIND [OLD]]   RUNS=5 SIZE=4 CUT=120 BIG_MIB=300 by default
#
# Needs SIZE (2 or more) GiB and 1.5 GiB free in $TMPDIR (default /tmp) and enron.pst in
# fixtures/ (tests/fetch_fixtures.sh). Not part of the test suite: quote
# ratios from one run, never absolute times.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# median, timed
source "$here/lib.sh"
top=$(dirname "$here")
pstfind=$(realpath "${1:-$top/build/release/pstfind}")
old=${2:-${OLD:-}}
[ -z "$old" ] || old=$(realpath "$old")
runs=${RUNS:-5}
size=${SIZE:-4}
cut=${CUT:-120}
store=$top/fixtures/enron.pst
[ -f "$store" ] || { echo "bench: $store is missing: run tests/fetch_fixtures.sh" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench: needs GNU time (Debian: time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-rebuild.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# make_image WITH_FRAGMENTS: the image of mixed content; the stores whole
# at fixed places, or in fragments out of order, each fragment where the
# other image holds nothing of a store.
make_image() {
    python3 - "$1" "$size" "$store" "$top/tests/data" <<'EOF'
import os, random, sys
fragmented, size, C = sys.argv[1] == 'yes', int(sys.argv[2]) << 30, 4096
data = sys.argv[4]
stores = [open(p, 'rb').read() for p in (sys.argv[3], data + '/dist-list.pst', data + '/passworded.pst',
                                          data + '/test_ansi.pst', data + '/sample2.pst')]
random.seed(1)
sources = []
for top in ("/usr/lib", "/usr/bin", "/usr/share/doc"):
    for d, _, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            if os.path.isfile(p) and not os.path.islink(p):
                sources.append(p)
random.shuffle(sources)
# The places: each store whole at its own, or its 14 fragments at theirs.
slots, pieces = [], []
step = 16 << 20
free = list(range(1 << 26, size - step, step))
random.shuffle(free)
for k, s in enumerate(stores):
    s += b'\0' * (-len(s) % C)
    n = len(s) // C
    if fragmented:
        cuts = sorted(random.sample(range(1, n), 13))
        for a, b in zip([0] + cuts, cuts + [n]):
            pieces.append((free.pop() // C * C, s[a * C:b * C]))
    else:
        pieces.append((free.pop() // C * C, s))
pieces.sort()
it = iter(sources * 10)
with open('image.img', 'wb') as out:
    pos = 0
    def filler(nbytes):
        global pos
        left = nbytes
        while left > 0:
            if random.random() < 0.1:
                chunk = b"\0" * min(left, random.randint(1, 256) * C)
            else:
                try:
                    chunk = open(next(it), "rb").read(left)
                except (OSError, StopIteration):
                    chunk = b"\0" * min(left, C)
            out.write(chunk)
            left -= len(chunk)
        pos += nbytes
    for at, piece in pieces:
        filler(at - pos)
        out.write(piece)
        pos = at + len(piece)
    filler(size - pos)
EOF
}

# row LABEL IMAGE CMD: median seconds and peak RSS (KiB) of RUNS runs.
row() { printf '%s\t%s\t%s\n' "$1" "$2" "$(timed "$3")"; }

# What the search for deleted mail read of the store carved from image $1,
# named $2, against the store's size (the filesize of the carve's
# fileobject).
search_read() {
    rm -rf out && "$pstfind" --carve out "$1" > /dev/null
    python3 -c '
import re, sys
text = open(sys.argv[2]).read()
size = re.search(r"<filename>[^<]*\.pst</filename>\s*<filesize>(\d+)</filesize>", text).group(1)
summary = re.search(r"<pstfind:deleted_mail[^>]*>", text).group(0)
read = re.search(r"read_bytes=\"(\d+)\"", summary).group(1)
print("%s: a store of %s bytes; the search read %s (%.2f times): %s" % (sys.argv[1], size, read, int(read) / int(size), summary))
' "$2" out/report.xml
}

# The recovery and counts of every store in out/report.xml.
verdicts() {
    grep -o 'recovery="[a-z-]*" blocks_verified="[0-9]*" blocks_listed="[0-9]*" messages_verified="[0-9]*" messages_listed="[0-9]*"' out/report.xml |
        sort | uniq -c
}

python3 "$here/big_store.py" "$store" big.pst "${BIG_MIB:-300}" > big.txt
{
    printf 'run\timage\tmedian s\tpeak KiB\n'
    for kind in whole fragmented; do
        make_image "$([ "$kind" = fragmented ] && echo yes || echo no)"
        cat image.img > /dev/null
        row cat "$kind.img" "cat image.img > /dev/null"
        row carve "$kind.img" "'$pstfind' --carve out image.img"
        [ -z "$old" ] || row "carve (old)" "$kind.img" "'$old' --carve out image.img"
        row details "$kind.img" "'$pstfind' --details image.img"
        row scan "$kind.img" "'$pstfind' image.img"
        rm -rf out && "$pstfind" --carve out image.img > /dev/null
        verdicts | sed "s/^/# $kind.img: /" >&2
        [ "$kind" = fragmented ] || search_read image.img "$kind.img" >> searched.txt
    done
    rm -f image.img
    cat big.pst > /dev/null
    row cat big.pst "cat big.pst > /dev/null"
    row carve big.pst "'$pstfind' --carve out big.pst"
    [ -z "$old" ] || row "carve (old)" big.pst "'$old' --carve out big.pst"
    # The crafted images: a plain scan as the probe.
    python3 "$here/crafted.py" trees trees256.img 256 4
    python3 "$here/crafted.py" trees trees512.img 512 16
    python3 "$here/crafted.py" copies copies.img 262144 20
    for img in trees256.img trees512.img copies.img; do
        cat "$img" > /dev/null
        row scan "$img" "'$pstfind' $img"
        row carve "$img" "'$pstfind' --carve out $img"
        [ -z "$old" ] || (runs=1 && row "carve (old), once" "$img" "timeout $cut '$old' --carve out $img")
    done
} 2> verdicts.txt | tee table.tsv | column -t -s $'\t'
cat verdicts.txt
search_read big.pst big.pst >> searched.txt
cat searched.txt
echo "big.pst: $(cut -d' ' -f1 big.txt) copies of enron.pst's messages, $(cut -d' ' -f2 big.txt) of them deleted"
