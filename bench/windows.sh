#!/usr/bin/env bash
# The examiner's whole run on a Windows-like disk, against the tools of the
# trade: a 2 GiB GPT disk, one NTFS partition (mkntfs, written through
# ntfs-3g) filled with copies of this machine's documentation and
# libraries, every third one deleted; in the holes, written last piece
# first, a live enron.pst (allocated, fragmented), a deleted offline store
# of 4 KiB pages (the real one of the fixtures, as Outlook keeps for an
# Exchange or Microsoft 365 account), and the first 2 MiB of an old copy
# of enron.pst, deleted (a leftover: nothing else of that copy is left).
# Each run is timed RUNS times, page-cached:
#
#   cat                the disk, the read limit's probe
#   pstfind            --ost --files --carve: every store found, checked,
#                      recovered through its file system or rebuilt
#   photorec           PhotoRec, its pst family alone, over the whole disk
#   fls + icat         The Sleuth Kit: every file's name listed (fls -r),
#                      then each .pst and .ost named, deleted too, read out
#                      by its inode (icat)
#
# and the table gives medians, their ratios to cat and peak resident
# memory, then what each recovered: pffinfo/readpst against the originals.
#
#   bench/windows.sh [PSTFIND]   RUNS=5 by default
#
# Needs root (a mount namespace and FUSE), 5 GiB free in $TMPDIR (default
# /tmp), ntfs-3g, sleuthkit, fdisk (sfdisk), testdisk (PhotoRec; installed
# from Debian's packages when run as root and missing) and the fixtures
# (tests/fetch_fixtures.sh). Not part of the test suite: quote ratios from
# one run, never absolute times.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# median, timed, row, to_cat, in_ntfs
source "$here/lib.sh"
top=$(dirname "$here")
pstfind=$(realpath "${1:-$top/build/release/pstfind}")
runs=${RUNS:-5}
enron=$top/fixtures/enron.pst
ost=$top/fixtures/pstextractortest@outlook.com.ost
for f in "$enron" "$ost"; do
    [ -f "$f" ] || { echo "bench: $f is missing: run tests/fetch_fixtures.sh" >&2; exit 1; }
done
if ! command -v photorec > /dev/null && [ "$(id -u)" = 0 ]; then
    apt-get install -y testdisk > /dev/null
fi
export PATH=$PATH:/sbin:/usr/sbin
for tool in mkntfs ntfs-3g fls icat sfdisk photorec readpst unshare /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "bench: needs $tool (Debian: ntfs-3g, sleuthkit, fdisk, testdisk, pst-utils, util-linux, time)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-windows.XXXXXX")
trap 'if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi' EXIT
cd "$work"

# Shell text that writes file $1 as mnt/$2 in pieces of $3 bytes, last
# piece first, each synced: the allocator puts each in the next hole.
reversed() {
    local text='' k pieces=$(( ($(stat -c %s "$1") + $3 - 1) / $3 ))
    for ((k = pieces - 1; k >= 0; k--)); do
        text+="dd if='$1' of='mnt/$2' bs=$3 skip=$k seek=$k count=1 conv=notrunc,fsync status=none && "
    done
    echo "${text}true"
}

# The volume: 2 GiB less the GPT's room, 4 KiB clusters.
truncate -s $(( (2 << 30) - (2 << 20) )) fs.img
mkntfs -q -F -Q -c 4096 fs.img > /dev/null 2>&1
# Mixed content, a file per source up to 4 MiB each, to three quarters full.
{ find /usr/share/doc /usr/lib -type f -size +16k -size -4M 2>/dev/null | sort | head -6000 > sources; } || true
in_ntfs 'n=0; mkdir mnt/docs; while read -r f; do cp "$f" "mnt/docs/f$n" 2>/dev/null || break; n=$((n + 1));
         [ $(df --output=pcent mnt | tail -1 | tr -dc 0-9) -ge 75 ] && break; done < sources;
         ls mnt/docs | awk "NR % 3 == 0" | sed "s|^|mnt/docs/|" | xargs rm -f'
in_ntfs "mkdir -p mnt/Users/x/AppData/Outlook && $(reversed "$enron" Users/x/Documents.pst 262144) &&
         $(reversed "$ost" Users/x/AppData/Outlook/mail.ost 393216) &&
         head -c 2097152 '$enron' > mnt/Users/x/old.pst && sync"
in_ntfs 'rm mnt/Users/x/AppData/Outlook/mail.ost mnt/Users/x/old.pst'
# The disk: a GPT, the volume in its one partition at 1 MiB.
truncate -s $((2 << 30)) disk.img
printf 'label: gpt\nstart=2048, size=%d, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' $(( $(stat -c %s fs.img) / 512 )) |
    sfdisk -q disk.img > /dev/null
dd if=fs.img of=disk.img bs=1M seek=1 conv=notrunc status=none
rm fs.img

# The files fls names as stores, by inode, and icat of each.
fls_icat() {
    fls -r -p -o 2048 disk.img | sed -nE 's/^[-a-z/]+ \*? *([0-9]+)(-[0-9]+-[0-9]+)?:\t(.*\.(pst|ost))$/\1 \3/p' > stores.txt
    mkdir -p icat
    while read -r inode name; do icat -o 2048 disk.img "$inode" > "icat/$inode-$(basename "$name")"; done < stores.txt
}
export -f fls_icat

cat disk.img > /dev/null
{
    printf 'run\tmedian s\tpeak KiB\n'
    row cat "cat disk.img > /dev/null"
    row pstfind "'$pstfind' --ost --files --carve out disk.img"
    row photorec "rm -rf rec; photorec /log /d rec/r /cmd disk.img partition_none,fileopt,everything,disable,pst,enable,search"
    row "fls + icat" "rm -rf icat; fls_icat"
} > table.tsv
to_cat table.tsv

# What each recovered.
text_of() {
    local d
    d=$(mktemp -d)
    readpst -D -o "$d" "$1" > /dev/null 2>&1 || true
    (cd "$d" && find . -type f -print0 | sort -z | xargs -0 -r cat | sed -E '/^DTSTAMP:/d; s/iamunique-[^_]*_/iamunique-N_/g; s/i[0-9]+\.ics/iN.ics/g') | md5sum
    rm -rf "$d"
}
want_pst=$(text_of "$enron") want_ost=$(text_of "$ost")
judge() { local t; t=$(text_of "$1"); [ "$t" = "$want_pst" ] && echo "readpst as enron.pst" || { [ "$t" = "$want_ost" ] && echo "readpst as the offline store" || echo "readpst as neither"; }; }
rm -rf out && "$pstfind" --ost --files --carve out disk.img > /dev/null
echo "pstfind:"
python3 - out/report.xml <<'EOF'
import sys, xml.etree.ElementTree as ET
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
P = '{urn:pstfind:carve-report:1}'
for fo in ET.parse(sys.argv[1]).getroot().iter(D + 'fileobject'):
    hit = fo.find(P + 'hit')
    st = hit.find(P + 'store') if hit is not None else None
    if st is None:
        continue
    a = st.attrib
    print('  %s: %s, blocks %s/%s, messages %s/%s%s' % (fo.findtext(D + 'filename'), a['recovery'], a['blocks_verified'],
          a['blocks_listed'], a['messages_verified'], a['messages_listed'],
          ', a leftover of the store at ' + a['leftover_of'] if 'leftover_of' in a else ''))
EOF
for f in out/*.pst out/*.ost; do [ -f "$f" ] || continue; echo "  $(basename "$f"): $(judge "$f")"; done
rm -rf rec && photorec /log /d rec/r /cmd disk.img partition_none,fileopt,everything,disable,pst,enable,search > /dev/null 2>&1
echo "photorec: $(grep -E 'pst: [0-9]+/[0-9]+ recovered' photorec.log | tail -1)"
for f in rec/r.*/*; do [ -f "$f" ] && [ "${f##*.}" != xml ] && echo "  $(basename "$f"): $(stat -c %s "$f") bytes, $(judge "$f")"; done
rm -rf icat && fls_icat
echo "fls + icat:"
for f in icat/*; do echo "  $(basename "$f"): $(stat -c %s "$f") bytes, $(judge "$f")"; done
