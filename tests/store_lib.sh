# What the end-to-end tests of real stores share: sourced by carve_test.sh
# and rebuild_test.sh once they have set case_name (for messages),
# fixtures, and packages (the Debian packages that hold the tools they
# need). Sets store and store_size to the real store enron.pst; work, set
# later, is where readpst_text makes its folders.

fail() { echo "FAIL: $case_name: $*" >&2; exit 1; }
skip() { echo "SKIP: $case_name: $*" >&2; exit 77; }
ok() { echo "ok: $case_name: $*"; }
need() {
    export PATH=$PATH:/sbin:/usr/sbin
    for tool in "$@"; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (Debian: $packages)"
    done
}

store=$fixtures/enron.pst
store_size=13984768
if [ ! -f "$store" ]; then
    [ -n "${CI:-}" ] && fail "$store is missing (tests/fetch_fixtures.sh)"
    skip "$store is missing: run tests/fetch_fixtures.sh"
fi

sha256() { sha256sum "$1" | cut -d' ' -f1; }

# Random bytes, reproducible: $1 bytes from seed $2.
noise() { python3 -c 'import random,sys; sys.stdout.buffer.write(random.Random(int(sys.argv[2])).randbytes(int(sys.argv[1])))' "$1" "$2"; }

# What readpst extracts from $1, as one text with what differs from run
# to run made equal: MIME boundaries, DTSTAMP lines and .ics names.
readpst_text() {
    # A folder of its own: the two sides run at once, in subshells that
    # share $$ and may draw the same $RANDOM.
    local out status=0
    out=$(mktemp -d "$work/readpst.XXXXXX")
    readpst -D -o "$out" "$1" >"$out.log" 2>&1 || status=$?
    echo "status $status"
    grep -c 'Could not get root record' "$out.log" || true
    (cd "$out" && find . -type f | LC_ALL=C sort | while read -r f; do
        echo "== $f" | sed -E 's/i[0-9]+\.ics/iN.ics/'
        sed -E 's/iamunique-[^_]*_/iamunique-N_/g; /^DTSTAMP:/d' "$f"
    done)
    rm -rf "$out" "$out.log"
}
