#!/usr/bin/env bash
# End to end: real stores with mail deleted as the client deletes it (the
# message nodes taken out of the node B-tree, their blocks out of the block
# B-tree, the pages rewritten with their checksums: tests/deleted_store.py),
# carved by `pstfind --carve`, whose search gives the deleted messages back
# as .eml files; each is checked against what readpst extracts for that
# message from the original store (tests/deleted_check.py).
#
#   deleted_test.sh PSTFIND FIXTURES CASE
#
# CASE is one of:
#   some       six messages of enron.pst deleted, among them ones with
#              attachments
#   all        every message of enron.pst deleted
#   cyclic     six deleted, and the store re-encoded from the permutation
#              to the cyclic encoding; readpst reads it as the one not
#              re-encoded
#   scattered  every message deleted and the store cut into 14 fragments
#              of 4 KiB clusters amid random bytes: rebuilt, the fragments
#              that hold only blocks its index does not list placed by
#              their trailers, then searched: every message back
#   ansi       the message of an ANSI store (sample2.pst) deleted
#   ost        every message of the two real 4 KiB-page offline stores
#              deleted
#   original   enron.pst as it is: no message named deleted
#   full-disk  every message of enron.pst deleted, carved into a file
#              system that fills while the messages are written: status
#              1 and why, and the report lists exactly the .eml files left
#
# Exits 77 (skipped) when a tool or a fixture is missing (a missing fixture
# fails under CI).
set -euo pipefail
pstfind=$(realpath "$1")
fixtures=$(realpath -m "$2")
case_name=$3
packages="pst-utils, libxml2-utils, python3"
# fail, skip, ok, need, store, readpst_text, again_in_namespace
source "$(dirname "$0")/store_lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
need python3 xmllint readpst

work=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-deleted.XXXXXX")
trap 'if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi' EXIT
cd "$work"

# readpst's extraction of $1 into folder $2.
extract() { mkdir -p "$2" && readpst -D -o "$2" "$1" > "$2.log" 2>&1 || fail "readpst cannot read $1: $(tail -1 "$2.log")"; }

# deleted_check.py's line for the messages written, checked against
# readpst's extraction of store $1 in folder $2 (the checker's arguments
# after). readpst now and then extracts a message differently from one run
# to the next (see readers_agree in store_lib.sh): the store is extracted
# afresh, three times at most, before the messages are said to differ.
check_messages() {
    local original=$1 rp=$2 try got
    shift 2
    for try in 1 2 3; do
        [ "$try" = 1 ] || { rm -rf "$rp" "$rp.log"; extract "$original" "$rp"; }
        got=$(python3 "$here/deleted_check.py" "$@" 2> check.err) && { echo "$got"; return; }
    done
    fail "the messages written differ, in three extractions: $(cat check.err) $got"
}

# Carves image $1 into $2 (extra options after), standard output as without --carve.
carve() {
    local img=$1 dir=$2 plain got
    shift 2
    plain=$("$pstfind" "$@" "$img") || fail "pstfind $img exited with $?"
    got=$("$pstfind" "$@" --carve "$dir" "$img") || fail "pstfind --carve $dir $img exited with $?"
    [ "$got" = "$plain" ] || fail "--carve printed [$got], not the positions [$plain]"
    xmllint --noout "$dir/report.xml" || fail "$dir/report.xml is not well-formed"
}

# Deletes $2 ("all" or NIDs) from store $1 into deleted.pst (more options
# after), carves it and checks the messages against readpst's of $1.
deleted_case() {
    local original=$1 which=$2
    shift 2
    python3 "$here/deleted_store.py" "$original" deleted.pst --delete "$which" "$@" > deleted.list || fail "deleted_store.py failed"
    extract "$original" rp
    carve deleted.pst out
    got=$(check_messages "$original" rp out/report.xml out 0 rp deleted.list)
    ok "$(wc -l < deleted.list) deleted: $got"
}

# Six messages of enron.pst, three of them with attachments.
six=0x200024,0x200144,0x2003c4,0x200304,0x2001e4,0x2008e4

case $case_name in
some) deleted_case "$store" "$six" ;;
all) deleted_case "$store" all ;;
cyclic)
    deleted_case "$store" "$six" --cyclic
    # The test's own encoder against readpst: the same store, not re-encoded.
    python3 "$here/deleted_store.py" "$store" plain.pst --delete "$six" > /dev/null
    # readpst now and then extracts a message otherwise from one run to the
    # next (see readers_agree): the two must agree in one of three tries.
    agree=no
    for try in 1 2 3; do
        cmp -s <(readpst_text plain.pst) <(readpst_text deleted.pst) && { agree=yes; break; }
    done
    wait  # the extractions cmp left running, before the folder goes
    [ "$agree" = yes ] || fail "readpst reads the re-encoded store otherwise, three times over"
    grep -q 'encryption="high"' out/report.xml || fail "the report does not say the store is cyclic-encoded"
    ok "readpst reads the re-encoded store as the one not re-encoded"
    ;;
scattered)
    python3 "$here/deleted_store.py" "$store" deleted.pst --delete all > deleted.list
    pos=$(python3 "$here/scatter.py" deleted.pst scattered.img 4096 14 5)
    extract "$store" rp
    carve scattered.img out
    grep -q 'recovery="rebuilt"' out/report.xml || fail "the store was not rebuilt"
    got=$(check_messages "$store" rp out/report.xml out "$pos" rp deleted.list)
    grep -q 'blocks its index does not list.*runs of them placed' out/report.xml || fail "the note does not say what was placed"
    ok "rebuilt, then: $got (of 71)"
    ;;
ansi)
    extract "$here/data/sample2.pst" rp-base
    carve "$here/data/sample2.pst" base
    python3 "$here/deleted_store.py" "$here/data/sample2.pst" deleted.pst --delete all > deleted.list
    extract "$here/data/sample2.pst" rp
    carve deleted.pst out
    got=$(check_messages "$here/data/sample2.pst" rp out/report.xml out 0 rp deleted.list --baseline base/report.xml)
    ok "ANSI: $got"
    ;;
ost)
    # Every message of both real offline stores (4 KiB pages) deleted;
    # readpst reads the originals: mail by Message-ID, calendar items by
    # the event it writes with the data block's id as UID.
    # The first holds 9 messages readpst does not write (it skips 19 items
    # of that store), and 4 messages take no subnode tree: one whose tree
    # another node still uses, one of two versions that fit the same tree,
    # and two that name no value node and whose tree's id is not paired
    # with their data's.
    for limits in "pstextractortest --unmatched 9 --untied 4" "pstextractortestpdf"; do
        ost=$fixtures/${limits%% *}@outlook.com.ost
        [ "$limits" = "${limits%% *}" ] && limits= || limits=${limits#* }
        [ -f "$ost" ] || skip "$ost is missing"
        rm -rf rp out base
        carve "$ost" base --ost
        python3 "$here/deleted_store.py" "$ost" deleted.ost --delete all > deleted.list
        extract "$ost" rp
        carve deleted.ost out --ost
        got=$(check_messages "$ost" rp out/report.xml out 0 rp deleted.list --baseline base/report.xml $limits)
        ok "$(basename "$ost"), $(wc -l < deleted.list) deleted: $got"
    done
    ;;
full-disk)
    again_in_namespace "$here/deleted_test.sh" full-disk-inside
    ;;
full-disk-inside)
    python3 "$here/deleted_store.py" "$store" deleted.pst --delete all > deleted.list
    mkdir small
    # Room for the carve (13.3 MiB) and some of the messages.
    mount -t tmpfs -o size=15500k tmpfs small || skip "cannot mount a tmpfs"
    trap 'cd / && { umount "$work/small" 2>/dev/null || true; } && rm -rf "$work"' EXIT
    status=0
    "$pstfind" --carve small/out deleted.pst > /dev/null 2> err.txt || status=$?
    [ "$status" = 1 ] || fail "exit status $status on a full disk, not 1"
    grep -qx "Failed to write small/out/0.deleted/[0-9a-f]*.eml: No space left on device" err.txt ||
        fail "standard error: [$(cat err.txt)]"
    xmllint --noout small/out/report.xml || fail "no well-formed report of what completed"
    n=$(python3 - small/out <<'EOF') || fail "the report and the messages on disk"
import os, sys, xml.etree.ElementTree as ET
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
P = '{urn:pstfind:carve-report:1}'
out = sys.argv[1]
root = ET.parse(os.path.join(out, 'report.xml')).getroot()
assert root.find(P + 'run').get('end') == 'write-failed', root.find(P + 'run').attrib
listed = sorted(f.findtext(D + 'filename') for f in root.iter(D + 'fileobject') if f.find(P + 'deleted_message') is not None)
on_disk = sorted('0.deleted/' + n for n in os.listdir(os.path.join(out, '0.deleted')))
assert listed and listed == on_disk, (listed, on_disk)
mail = root.find('.//' + P + 'deleted_mail')
assert mail.get('stopped') == 'yes' and 'writing in the carve folder failed' in (mail.text or ''), (mail.attrib, mail.text)
print(len(listed))
EOF
    ok "status 1, $(cat err.txt); the report lists the $n messages written, no more"
    ;;
original)
    carve "$store" out
    grep -q '<pstfind:deleted_mail searched="yes" unlisted_blocks="426"[^>]* messages="0"' out/report.xml ||
        fail "enron.pst's own unlisted blocks: $(grep deleted_mail out/report.xml)"
    [ ! -e out/0.deleted ] || fail "a message of enron.pst was written as deleted"
    ok "426 unlisted blocks, no message among them"
    ;;
*) fail "unknown case" ;;
esac
