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

# Every file report $1/report.xml names has the MD5 and SHA-256 it gives,
# read from the file as it is; a finished run's carves and copies have
# both, unless its note says the carve was not hashed.
digests_match() {
    python3 - "$1" <<'EOF' || fail "$1/report.xml: a digest is missing or wrong"
import hashlib, os, sys
import xml.etree.ElementTree as ET
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
P = '{urn:pstfind:carve-report:1}'
folder = sys.argv[1]
root = ET.parse(os.path.join(folder, 'report.xml')).getroot()
run = root.find('.//' + P + 'run')
finished = run is not None and run.get('end') == 'finished'
for fo in root.iter(D + 'fileobject'):
    name = fo.findtext(D + 'filename')
    if name is None:
        continue
    given = {h.get('type'): h.text for h in fo.findall(D + 'hashdigest')}
    if not given:
        note = ' '.join(n.text or '' for n in fo.iter(P + 'note'))
        if finished and 'not hashed' not in note and 'could not be read back' not in note:
            sys.exit(f'{name}: no digests in {folder}/report.xml, and no note saying why')
        continue
    with open(os.path.join(folder, name), 'rb') as f:
        data = f.read()
    for kind, value in given.items():
        if hashlib.new(kind, data).hexdigest() != value:
            sys.exit(f'{name}: its {kind} is not the one {folder}/report.xml gives')
EOF
}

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

# pffinfo's status and readpst's extraction are the same for $1 and $2.
readers_agree() {
    local a=0 b=0
    pffinfo "$1" >/dev/null 2>&1 || a=$?
    pffinfo "$2" >/dev/null 2>&1 || b=$?
    [ "$a" = "$b" ] || fail "pffinfo exits $a on $1 but $b on $2"
    # readpst now and then extracts one message of a store differently from
    # one run to the next, byte-identical input and all (a charset and
    # header lines from stray memory, about one run in ten under a loaded
    # test run): the two must agree in one of three tries.
    local try
    for try in 1 2 3; do
        cmp -s <(readpst_text "$1") <(readpst_text "$2") && return
    done
    fail "readpst extracts different messages from $1 and $2, three times over"
}

# Runs this test script ($1) again as case $2, in a mount namespace of its
# own, so that what the case mounts vanishes with it whatever happens; the
# work folder goes first. Never returns.
again_in_namespace() {
    need unshare mount
    unshare -m --propagation private true 2>/dev/null || skip "cannot make a mount namespace (needs root)"
    cd / && rm -rf "$work" && trap - EXIT
    exec unshare -m --propagation private bash "$1" "$pstfind" "$fixtures" "$2"
}

# Runs shell text $2 with file system image $1 mounted on mnt, in a mount
# namespace of this script's (the mount cannot outlive it); $3 is ext4 or
# ntfs. ntfs-3g runs in the foreground, so its last write is on the image
# when this returns.
in_fs() {
    mkdir -p mnt
    unshare -m --propagation private true 2>/dev/null || skip "cannot make a mount namespace (needs root)"
    unshare -m --propagation private bash -c '
        if [ "$3" = ntfs ]; then
            ntfs-3g -o no_detach "$1" mnt > ntfs-3g.log 2>&1 & daemon=$!
            until mountpoint -q mnt; do kill -0 $daemon 2>/dev/null || exit 99; sleep 0.1; done
        else
            mount -o loop "$1" mnt || exit 99
        fi
        # Once, under a parallel test run, mount said yes and mnt was empty.
        mountpoint -q mnt || { echo "mount left nothing on mnt" >&2; exit 98; }
        (eval "$2"); s=$?
        umount mnt
        [ "$3" = ntfs ] && wait $daemon
        exit $s' _ "$1" "$2" "$3" || {
        s=$?
        [ $s = 99 ] && skip "cannot mount $1 (needs root, a loop device and /dev/fuse)"
        fail "in $1: [$2] exited with $s"
    }
}
