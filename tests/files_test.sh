#!/usr/bin/env bash
# End to end: --files on a GPT disk made with Debian's tools, an NTFS
# partition written through ntfs-3g and a FAT32 one written with mtools,
# holding live, deleted and unallocated stores; every hit's partition,
# file, inode and state checked against The Sleuth Kit's own tools (mmls,
# fls -r, ifind -d, blkstat) on the same disk.
#
#   files_test.sh PSTFIND FIXTURES CASE
#
# CASE is one of:
#   gpt       the disk, with --details and with --carve
#   containers  the same disk as an EWF set and as VMDK, VHD, VHDX and
#             qcow2 (qemu-img): the same --details --files lines, and with
#             --carve --files the same carves and source files
#   damaged   the NTFS boot sector overwritten: the scan as without
#             --files, one message, the FAT32 hits still located
#   compressed  a disk laid out as Windows lays one out (EFI system
#             partition, an empty reserved partition, NTFS) whose NTFS
#             has a folder compressed by ntfs-3g: the stores in it found,
#             checked and carved through the file system, against icat,
#             istat and fiwalk
#   reserved  the same disk: no message for the empty reserved partition;
#             one, once, when stores lie in it
#   fat-deleted a store in pieces on FAT32 (mtools), deleted, whose chain
#             libtsk cannot guess: named by its directory entry, as fls -d
#             lists it
#
# KEEP_WORK=1 keeps the images and names their folder.
set -euo pipefail
pstfind=$(realpath "$1")
fixtures=$(realpath -m "$2")
case_name=$3
packages="fdisk, ntfs-3g, dosfstools, mtools, sleuthkit, ewf-tools, qemu-utils, libxml2-utils, python3, pff-tools, pst-utils"
# fail, skip, ok, need, store, in_fs
source "$(dirname "$0")/store_lib.sh"
data=$(cd "$(dirname "$0")" && pwd)/data
need sfdisk mkntfs ntfs-3g mkfs.vfat mcopy mdel mmls fls ifind blkstat fsstat python3 xmllint

work=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-files.XXXXXX")
trap 'if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi' EXIT
cd "$work"

MiB=1048576
ntfs_start=2048                      # sectors
ntfs_sectors=$((48 * 2048))
fat_start=$((ntfs_start + ntfs_sectors + 2048))   # a MiB of no partition between
fat_sectors=$((40 * 2048))

# The two partitions' file systems, then the disk that holds them.
make_disk() {
    truncate -s $((ntfs_sectors * 512)) ntfs.img
    mkntfs -F -Q -q ntfs.img >/dev/null 2>&1 || fail "mkntfs"
    cp "$store" live.pst
    cp "$data/dist-list.pst" gone.pst
    in_fs ntfs.img "mkdir mnt/mail && cp '$work/live.pst' mnt/mail/live.pst && cp '$work/gone.pst' mnt/gone.pst && sync && rm mnt/gone.pst" ntfs
    truncate -s $((fat_sectors * 512)) fat.img
    mkfs.vfat -F 32 fat.img >/dev/null || fail "mkfs.vfat"
    mcopy -i fat.img "$data/passworded.pst" ::/KEEP.PST || fail "mcopy"
    mcopy -i fat.img "$data/dist-list.pst" ::/DEL.PST || fail "mcopy"
    mdel -i fat.img ::/DEL.PST || fail "mdel"
    # A store's first MiB in FAT32's free space, near its end.
    dd if="$data/passworded.pst" of=fat.img bs=$MiB seek=36 conv=notrunc status=none
    truncate -s $(((fat_start + fat_sectors + 2048) * 512)) disk.img
    printf 'label: gpt\nstart=%d, size=%d, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\nstart=%d, size=%d, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' \
        $ntfs_start $ntfs_sectors $fat_start $fat_sectors | sfdisk -q disk.img || fail "sfdisk"
    dd if=ntfs.img of=disk.img bs=512 seek=$ntfs_start conv=notrunc status=none
    dd if=fat.img of=disk.img bs=512 seek=$fat_start conv=notrunc status=none
    # And one where no partition lies.
    dd if="$data/dist-list.pst" of=disk.img bs=512 seek=$((ntfs_start + ntfs_sectors + 8)) count=8 conv=notrunc status=none
}

# Checks every --details --files line of $1 against The Sleuth Kit on
# disk $2, and prints "PATH STATE" for each hit, sorted.
# Checks what report $1 says in DFXML's own elements of each file a hit
# lies in (the fileobject's parent_object) against fiwalk's fileobject for
# that file on disk $2: path, file system number, size, allocation and
# compression; prints how many it checked.
check_dfxml() {
    fiwalk -X fiwalk.xml "$2" >/dev/null 2>&1 || fail "fiwalk $2"
    python3 - "$1" fiwalk.xml <<'EOF' || fail "the report's files disagree with fiwalk's"
import sys, xml.etree.ElementTree as ET
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
P = '{urn:pstfind:carve-report:1}'
FIELDS = ('filename', 'partition', 'filesize', 'alloc', 'unalloc', 'compressed', 'inode')
def fields(e):
    return {f: e.findtext(D + f) for f in FIELDS}
walked = {(f['partition'], f['inode']): f for f in map(fields, ET.parse(sys.argv[2]).getroot().iter(D + 'fileobject'))}
bad, n = [], 0
for fo in ET.parse(sys.argv[1]).getroot().iter(D + 'fileobject'):
    hit = fo.find(P + 'hit')
    if hit is None:
        continue  # a message recovered from inside a store, not a hit
    parent = fo.find(D + 'parent_object')
    src = hit.find(P + 'source_file')
    if parent is None:
        if src is not None and src.get('inode') is not None:
            bad.append(f'{fo.findtext(D + "filename")}: a source file and no parent_object')
        continue
    n += 1
    got = fields(parent)
    want = walked.get((got['partition'], got['inode']))
    if got['filename'] != src.findtext(P + 'filename').lstrip('/') or got['inode'] != src.get('inode'):
        bad.append(f'parent_object {got} is not the source file {src.attrib}')
    if want != got:
        bad.append(f'parent_object {got}, fiwalk {want}')
for b in bad: print(b, file=sys.stderr)
print(n)
sys.exit(1 if bad or n == 0 else 0)
EOF
}

check_lines() {
    python3 - "$1" "$2" <<'EOF' || fail "the --files columns disagree with The Sleuth Kit"
import subprocess, sys
lines = [l.rstrip('\n').split('\t') for l in open(sys.argv[1])]
disk = sys.argv[2]
head = lines[0]
col = {n: i for i, n in enumerate(head)}
def run(*a):
    return subprocess.run(a, capture_output=True, text=True).stdout
# mmls rows: "002:  000  0000002048  ..." -> number, start, end
parts = {}
for l in run('mmls', disk).splitlines():
    f = l.split()
    # the rows of partitions: a slot number, not Meta or -------
    if f and f[0].endswith(':') and f[0][:-1].isdigit() and len(f) >= 5 and f[1].isdigit():
        parts[int(f[0][:-1])] = (int(f[2]), int(f[3]))
bad = []
out = []
for l in lines[1:]:
    pos = int(l[0]); v = {n: l[i] for n, i in col.items()}
    where = [n for n, (s, e) in parts.items() if s * 512 <= pos < (e + 1) * 512]
    if v['partition'] == '-':
        if where: bad.append(f'{pos}: mmls puts it in partition {where}')
        if v['state'] != 'unallocated': bad.append(f'{pos}: outside every partition but {v["state"]}')
        out.append(f'- {v["state"]}'); continue
    n = int(v['partition']); start = int(v['start'])
    if where != [n] or parts[n][0] != start:
        bad.append(f'{pos}: partition {n} at {start}, mmls says {where}')
    o = str(start)
    unit = 512 if v['fs'].startswith('fat') else int(next(x.split(':')[1] for x in run('fsstat', '-o', o, disk).splitlines() if x.startswith('Cluster Size')))
    block = (pos - start * 512) // unit
    found = run('ifind', '-o', o, '-d', str(block), disk).strip()
    inode = found.split('-')[0] if found and found[0].isdigit() else '-'
    if inode != v['inode']:
        bad.append(f'{pos}: inode {v["inode"]}, ifind -d {block} says {found!r}')
    if v['inode'] != '-':
        entries = [e for e in run('fls', '-r', '-p', '-o', o, disk).splitlines()
                   if e.split('\t')[0].split()[-1].rstrip(':').split('-')[0] == v['inode']]
        names = ['/' + e.split('\t', 1)[1] for e in entries]
        if v['path'] not in names:
            bad.append(f'{pos}: path {v["path"]}, fls -r says {names}')
        deleted = all(' * ' in e.split('\t')[0] + ' ' for e in entries if '/' + e.split('\t', 1)[1] == v['path'])
        if (v['state'] == 'deleted') != deleted:
            bad.append(f'{pos}: {v["state"]}, fls -r says {entries}')
    else:
        alloc = 'Not Allocated' not in run('blkstat', '-o', o, disk, str(block))
        if (v['state'] == 'allocated') != alloc:
            bad.append(f'{pos}: {v["state"]}, blkstat says allocated={alloc}')
    out.append(f'{v["path"]} {v["state"]}')
for b in bad: print(b, file=sys.stderr)
print('\n'.join(sorted(out)))
sys.exit(1 if bad else 0)
EOF
}

# A disk as Windows lays one out: an EFI system partition (FAT32), the
# reserved partition (16 MiB of nothing), and NTFS whose /Mail folder is
# compressed, holding enron.pst and a deleted store; plain.pst, not
# compressed, at its root.
win_efi=2048 win_msr=83968 win_ntfs=116736
make_windows_disk() {
    truncate -s 40M efi.img
    mkfs.vfat -F 32 efi.img >/dev/null || fail "mkfs.vfat"
    truncate -s 64M ntfs.img
    mkntfs -F -Q -q -c 4096 ntfs.img >/dev/null 2>&1 || fail "mkntfs"
    # Windows' "compress contents" sets the folder's compressed attribute
    # (0x800); ntfs-3g, whose compression option Debian's 2022.10.3 has on,
    # compresses each file then written in it, and sets the attribute
    # through system.ntfs_attrib_be.
    cat > compress.py <<'EOF'
import os, sys
a = int.from_bytes(os.getxattr(sys.argv[1], 'system.ntfs_attrib_be'), 'big')
os.setxattr(sys.argv[1], 'system.ntfs_attrib_be', (a | 0x800).to_bytes(4, 'big'))
EOF
    cp "$store" enron.pst
    cp "$data/dist-list.pst" gone.pst
    cp "$data/passworded.pst" plain.pst
    in_fs ntfs.img "mkdir mnt/Mail && python3 compress.py mnt/Mail && cp enron.pst gone.pst mnt/Mail/ && cp plain.pst mnt/ && sync && rm mnt/Mail/gone.pst" ntfs
    rm -f disk.img
    truncate -s $(((win_ntfs + 131072 + 2048) * 512)) disk.img
    printf 'label: gpt\nstart=%d, size=81920, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\nstart=%d, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\nstart=%d, size=131072, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' \
        $win_efi $win_msr $win_ntfs | sfdisk -q disk.img || fail "sfdisk"
    dd if=efi.img of=disk.img bs=512 seek=$win_efi conv=notrunc status=none
    dd if=ntfs.img of=disk.img bs=512 seek=$win_ntfs conv=notrunc status=none
}

# "POSITION INODE" of NTFS file $1 on the Windows disk: its first
# cluster's image position as istat lists its data (the first that is not
# 0, a unit's missing clusters), and its metadata address as fls -d names a
# deleted one; fails unless istat says its data is compressed.
ntfs_file() {
    local inode
    inode=$(fls -r -p -o $win_ntfs disk.img | awk -F'\t' -v p="$1" '$2 == p { split($1, a, " "); i = a[length(a)]; sub(":", "", i); sub("-.*", "", i); print i }')
    [ -n "$inode" ] || fail "fls finds no $1"
    istat -o $win_ntfs disk.img "$inode" > istat.txt
    grep -q '^Type: \$DATA .*Compressed' istat.txt || fail "ntfs-3g did not compress $1: $(grep '^Type: \$DATA' istat.txt)"
    local cluster
    # awk reads to the end: a reader that left early (grep -m1) would kill
    # the writers before it with SIGPIPE, which pipefail makes a failure.
    cluster=$(sed -n '/^Type: \$DATA/,$p' istat.txt | tail -n +2 | tr ' ' '\n' | awk '!found && NF && !/^0*$/ { print; found = 1 }')
    echo "$((win_ntfs * 512 + cluster * 4096)) $inode"
}

expect_found() {
    local got=$1
    for want in "/mail/live.pst allocated" "/gone.pst deleted" "/KEEP.PST allocated" "- unallocated"; do
        grep -qxF -- "$want" <<<"$got" || fail "no hit in [$want]: [$got]"
    done
    grep -q " deleted$" <<<"$(grep -v '^/gone.pst' <<<"$got")" || fail "the deleted FAT32 store is not deleted: [$got]"
}

case $case_name in gpt | containers | damaged) make_disk ;; esac
case $case_name in
gpt)
    need fiwalk
    "$pstfind" --details --files disk.img > files.txt 2> err.txt || fail "pstfind --details --files exited with $?: $(cat err.txt)"
    [ ! -s err.txt ] || fail "a readable disk gave messages: $(cat err.txt)"
    got=$(check_lines files.txt disk.img)
    expect_found "$got"
    # The columns before --files's are --details's own.
    "$pstfind" --details disk.img > plain.txt
    diff <(cut -f1-9 files.txt) plain.txt >/dev/null || fail "--files changed the --details columns"
    # The report says the same of the live store.
    pos=$(awk -F'\t' '$13 == "/mail/live.pst" {print $1}' files.txt)
    "$pstfind" --carve out --files disk.img > /dev/null || fail "pstfind --carve --files exited with $?"
    xmllint --noout out/report.xml || fail "report.xml is not well-formed"
    said=$(python3 - out/report.xml "$pos" <<'EOF'
import sys, xml.etree.ElementTree as ET
P = '{urn:pstfind:carve-report:1}'
for h in ET.parse(sys.argv[1]).getroot().iter(P + 'hit'):
    if h.get('position') == sys.argv[2]:
        s = h.find(P + 'source_file')
        print(s.get('partition'), s.get('alloc'), s.get('inode'), s.findtext(P + 'filename'), s.find(P + 'file_run') is not None)
EOF
)
    want=$(awk -F'\t' '$13 == "/mail/live.pst" {print $10, $16, $14, $13, "True"}' files.txt)
    [ "$said" = "$want" ] || fail "the report says [$said] of $pos, --details [$want]"
    n=$(check_dfxml out/report.xml disk.img)
    ok "$(wc -l <<<"$got") hits located as mmls, fls, ifind and blkstat say; the $n files they lie in as fiwalk says"
    ;;
containers)
    need ewfacquire qemu-img
    # What --carve --files says of each hit, with the image's own name and
    # the command line left out: position, carve, digests, source file.
    carved() {
        rm -rf carves
        "$pstfind" --carve carves --files "$1" > /dev/null 2>&1 || fail "pstfind --carve --files $1 exited with $?"
        python3 - carves/report.xml <<'EOF'
import sys, xml.etree.ElementTree as ET
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
P = '{urn:pstfind:carve-report:1}'
for fo in ET.parse(sys.argv[1]).getroot().iter(D + 'fileobject'):
    h = fo.find(P + 'hit')
    if h is None:  # a message deleted inside a store: the same from every container
        print('deleted', fo.findtext(D + 'filename'), [d.text for d in fo.iter(D + 'hashdigest')])
        continue
    src = h.find(P + 'source_file')
    st = h.find(P + 'store')
    print(h.get('position'), fo.findtext(D + 'filename'), [d.text for d in fo.iter(D + 'hashdigest')],
          sorted(src.attrib.items()), src.findtext(P + 'filename'),
          None if st is None else st.get('recovery'))
EOF
    }
    "$pstfind" --details --files disk.img > raw.txt 2>&1 || fail "pstfind on the raw disk exited with $?"
    carved disk.img > raw-carved.txt
    grep -q "/mail/live.pst" raw-carved.txt || fail "the raw disk's report names no /mail/live.pst: $(cat raw-carved.txt)"
    ewfacquire -u -t disk -c fast -S 8MiB disk.img >/dev/null 2>&1 || fail "ewfacquire"
    for variant in "disk.E01:" "disk.vmdk:vmdk" "disk.vhd:vpc -o subformat=fixed,force_size=on" "disk.vhdx:vhdx" \
        "disk.qcow2:qcow2"; do
        name=${variant%%:*}
        read -ra options <<< "${variant#*:}"
        if [ -n "${options[*]}" ]; then
            qemu-img convert -f raw -O "${options[@]}" disk.img "$name" > qemu.log 2>&1 ||
                fail "qemu-img convert -O ${options[*]}: $(tail -n 3 qemu.log)"
        fi
        "$pstfind" --details --files "$name" > got.txt 2>&1 || fail "pstfind on $name exited with $?"
        cmp -s raw.txt got.txt || fail "$name's lines differ from the raw disk's: $(diff raw.txt got.txt | head -5)"
        cmp -s raw-carved.txt <(carved "$name") || fail "$name's carves differ from the raw disk's"
    done
    ok "the EWF set, VMDK, VHD, VHDX and qcow2 give the raw disk's --files lines and carves"
    ;;
damaged)
    "$pstfind" disk.img > plain.txt
    dd if=/dev/zero of=disk.img bs=512 seek=$ntfs_start count=1 conv=notrunc status=none
    "$pstfind" --details --files disk.img > files.txt 2> err.txt || fail "pstfind exited with $?: $(cat err.txt)"
    cmp -s <(tail -n +2 files.txt | cut -f1) plain.txt || fail "the positions differ from the scan without --files"
    [ "$(wc -l < err.txt)" = 1 ] && grep -q "^Failed to read the file system of partition 4 (sector $ntfs_start) of disk.img: .*given without files$" err.txt ||
        fail "not one message of the damaged file system: [$(cat err.txt)]"
    ntfs_hits=$(awk -F'\t' -v s=$ntfs_start 'NR > 1 && $11 == s' files.txt)
    [ -n "$ntfs_hits" ] && ! awk -F'\t' '$12 != "-" || $13 != "-" || $16 != "-"' <<<"$ntfs_hits" | grep -q . ||
        fail "the damaged partition's hits are not bare: [$ntfs_hits]"
    grep -q "	/KEEP.PST	" files.txt || fail "the FAT32 hits are not located any more"
    ok "the scan is whole, one message: $(cat err.txt)"
    ;;
compressed)
    need icat istat fiwalk pffinfo readpst
    make_windows_disk
    read -r enron_at enron_inode < <(ntfs_file Mail/enron.pst)
    read -r gone_at gone_inode < <(ntfs_file Mail/gone.pst)
    "$pstfind" disk.img > plain.txt || fail "pstfind exited with $?"
    "$pstfind" --details --files disk.img > files.txt 2> err.txt || fail "pstfind --details --files exited with $?: $(cat err.txt)"
    [ ! -s err.txt ] || fail "messages: $(cat err.txt)"
    # Standard output's order, and the headers on the image as without --files.
    tail -n +2 files.txt | cut -f1 | sort -c -n || fail "the lines are not in ascending order: $(cut -f1 files.txt | tr '\n' ' ')"
    cmp -s plain.txt <(awk -F'\t' 'NR > 1 && $17 == "as-is" {print $1}' files.txt) ||
        fail "the stores on the image as they are, [$(tr '\n' ' ' < plain.txt)], are not the as-is lines"
    grep -qx "$enron_at" plain.txt && fail "the compressed store's first run holds a header as it is"
    got=$(awk -F'\t' '$17 == "compressed" {print $1, $5, $8, $9, $13, $14, $15, $16}' files.txt)
    want="$enron_at yes 71/71 2274/2274 /Mail/enron.pst $enron_inode 0 allocated"$'\n'
    want+="$gone_at yes $(awk -F'\t' 'NR > 1 {print $8, $9}' <("$pstfind" --details "$data/dist-list.pst")) /Mail/gone.pst $gone_inode 0 deleted"
    [ "$got" = "$want" ] || fail "the compressed stores' lines [$got], not [$want]"
    grep -q "	/plain.pst	.*	allocated	as-is$" files.txt || fail "plain.pst is not found as it lies: $(cat files.txt)"
    # Carved through libtsk's reading: what icat reads, the originals.
    "$pstfind" --carve out --files disk.img > carved.txt 2> err.txt || fail "pstfind --carve --files exited with $?: $(cat err.txt)"
    cmp -s carved.txt plain.txt || fail "--carve --files printed [$(tr '\n' ' ' < carved.txt)], not the positions on the image"
    for f in "enron $enron_at $enron_inode $store" "gone $gone_at $gone_inode $data/dist-list.pst"; do
        read -r name at inode orig <<<"$f"
        carve=out/$at-$inode-0.pst
        [ -f "$carve" ] || fail "no $carve: $(ls out)"
        [ "$(sha256 "$carve")" = "$(icat -o $win_ntfs disk.img "$inode" | sha256sum | cut -d' ' -f1)" ] ||
            fail "$carve is not what icat reads of inode $inode"
        [ "$(sha256 "$carve")" = "$(sha256 "$orig")" ] || fail "$carve is not $(basename "$orig")"
    done
    readers_agree "$store" "out/$enron_at-$enron_inode-0.pst"
    # Each store's deleted mail is searched for in its carve, into a folder
    # of its own beside it: dist-list.pst's earlier versions as they come
    # from the store carved alone.
    "$pstfind" --carve alone "$data/dist-list.pst" > /dev/null || fail "pstfind --carve of dist-list.pst exited with $?"
    [ -n "$(ls alone/0.deleted)" ] && [ "$(ls alone/0.deleted)" = "$(ls "out/$gone_at-$gone_inode-0.deleted")" ] ||
        fail "the deleted file's messages [$(ls "out/$gone_at-$gone_inode-0.deleted" | tr '\n' ' ')], not [$(ls alone/0.deleted | tr '\n' ' ')]"
    python3 - out/report.xml "$enron_at" <<'EOF' || fail "the report of the compressed store"
import sys, xml.etree.ElementTree as ET
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
P = '{urn:pstfind:carve-report:1}'
root = ET.parse(sys.argv[1]).getroot()
fo = [f for f in root.iter(D + 'fileobject') if f.find(P + 'hit') is not None and f.find(P + 'hit').get('position') == sys.argv[2]]
assert len(fo) == 1, len(fo)
fo = fo[0]
src, store = fo.find(P + 'hit').find(P + 'source_file'), fo.find(P + 'hit').find(P + 'store')
assert src.get('stored') == 'compressed' and src.get('offset') == '0', src.attrib
assert store.get('recovery') == 'filesystem' and store.get('blocks_verified') == '2274', store.attrib
assert store.find(P + 'deleted_mail').get('searched') == 'yes', store.find(P + 'deleted_mail').attrib
runs = fo.find(D + 'byte_runs').findall(D + 'byte_run')
assert [r.attrib for r in runs] == [{'file_offset': '0', 'img_offset': sys.argv[2]}], [r.attrib for r in runs]
assert fo.find(D + 'parent_object').findtext(D + 'compressed') == '1'
assert root.find(P + 'run').get('not_listed') == '0', root.find(P + 'run').attrib
EOF
    n=$(check_dfxml out/report.xml disk.img)
    # A damaged compression unit (the one at 1 MiB of enron.pst's contents,
    # its first cluster overwritten) is lost alone: said, tested as zeros,
    # and the rest of the store found, checked and carved.
    cluster=$(sed -n '/^Type: \$DATA/,$p' <(istat -o $win_ntfs disk.img "$enron_inode") | tail -n +2 | tr ' ' '\n' | grep -v '^$' | sed -n 257p)
    [ "${cluster:-0}" -gt 0 ] || fail "enron.pst's unit at 1 MiB has no cluster: [$cluster]"
    noise 4096 5 | dd of=disk.img bs=4096 seek=$((win_ntfs * 512 / 4096 + cluster)) conv=notrunc status=none
    rm -rf out
    "$pstfind" --carve out --files disk.img > /dev/null 2> err.txt || fail "pstfind --carve --files exited with $?: $(cat err.txt)"
    grep -q "^Failed to read 65536 bytes of the compressed file /Mail/enron.pst (inode $enron_inode), the first at byte 1048576 of its contents: .*; they were tested as zeros$" err.txt ||
        fail "the damaged unit: [$(cat err.txt)]"
    [ "$(cmp -l "out/$enron_at-$enron_inode-0.pst" "$store" | awk '$1 <= 1048576 || $1 > 1114112' | wc -l)" = 0 ] ||
        fail "the carve differs from enron.pst outside the damaged unit"
    grep -q 'blocks_verified="22[0-9][0-9]" blocks_listed=' out/report.xml || fail "the damaged store's blocks: $(grep -o 'blocks_verified="[0-9]*"' out/report.xml)"
    # A store that does not verify where it lies, in the reserved partition
    # (no file system): held for the rebuild, after which the file map is
    # let go, the compressed files read by then; they are carved as before.
    python3 -c 'import sys; sys.path.insert(0, sys.argv[3]); import scatter
b = bytearray(open(sys.argv[1], "rb").read()); blocks = scatter.tree(bytes(b))[1]
b[blocks[len(blocks) // 2][1] + 10] ^= 0xFF; open(sys.argv[2], "wb").write(b)' "$data/dist-list.pst" damaged.pst "$(dirname "$0")"
    dd if=damaged.pst of=disk.img bs=512 seek=$((win_msr + 2048)) conv=notrunc status=none
    "$pstfind" --carve held --files disk.img > /dev/null 2> err.txt || fail "pstfind --carve --files with a store held exited with $?: $(cat err.txt)"
    [ "$(xmllint --xpath "count(//*[local-name()='hit'][@position='$((win_msr * 512 + 1048576))'])" held/report.xml)" = 1 ] ||
        fail "the held store is not reported once"
    cmp -s "held/$enron_at-$enron_inode-0.pst" "out/$enron_at-$enron_inode-0.pst" || fail "the compressed store's carve differs with a store held"
    ok "two stores in a compressed folder (one deleted) found at their files' first runs, checked, and carved as icat reads them; $n files as fiwalk says; a damaged unit lost alone; a store held for the rebuild beside them"
    ;;
reserved)
    need fiwalk
    make_windows_disk
    "$pstfind" --details --files disk.img > files.txt 2> err.txt || fail "pstfind --details --files exited with $?: $(cat err.txt)"
    [ ! -s err.txt ] || fail "the empty reserved partition gave messages: $(cat err.txt)"
    # Two stores in the reserved partition, which holds no file system: its
    # failure is said once, and its hits are given without files.
    dd if="$data/dist-list.pst" of=disk.img bs=512 seek=$((win_msr + 2048)) conv=notrunc status=none
    dd if="$data/passworded.pst" of=disk.img bs=512 seek=$((win_msr + 8192)) conv=notrunc status=none
    "$pstfind" disk.img > plain.txt
    "$pstfind" --details --files disk.img > files.txt 2> err.txt || fail "pstfind --details --files exited with $?: $(cat err.txt)"
    cmp -s <(awk -F'\t' 'NR > 1 && $17 == "as-is" {print $1}' files.txt) plain.txt || fail "the positions differ from the scan without --files"
    [ "$(wc -l < err.txt)" = 1 ] && grep -q "^Failed to read the file system of partition 5 (sector $win_msr) of disk.img: .*; its hits are given without files$" err.txt ||
        fail "not one message of the reserved partition: [$(cat err.txt)]"
    [ "$(awk -F'\t' -v s=$win_msr '$11 == s && $12 == "-" && $13 == "-"' files.txt | wc -l)" = 2 ] ||
        fail "the reserved partition's hits: $(awk -F'\t' -v s=$win_msr '$11 == s' files.txt)"
    ok "the empty reserved partition is not said; one with stores is, once: $(cat err.txt)"
    ;;
fat-deleted)
    need istat
    # mtools takes the free cluster after the last it allocated: the store
    # begins in what the fillers left free at the volume's end and wraps
    # round to the holes from the start, so libtsk's guess of its chain, one
    # run from its first cluster, runs past the end of the volume.
    truncate -s 40M fat.img
    mkfs.vfat -F 32 fat.img >/dev/null || fail "mkfs.vfat"
    python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(21).randbytes(1048576))' > filler
    i=0
    while mcopy -i fat.img filler "::f$i" 2>/dev/null; do i=$((i + 1)); done
    for ((k = 0; k < i; k += 2)); do mdel -i fat.img "::f$k" || fail "mdel f$k"; done
    mmd -i fat.img ::Mail && mcopy -i fat.img "$store" ::Mail/enron-copy.pst || fail "mcopy"
    inode=$(ifind -n /Mail/enron-copy.pst fat.img) || fail "ifind finds no /Mail/enron-copy.pst"
    pos=$(( $(istat fat.img "$inode" | sed -n '/^Sectors:/{n;p}' | cut -d' ' -f1) * 512 ))
    mdel -i fat.img ::Mail/enron-copy.pst || fail "mdel"
    [ "$(fls -r -d -p fat.img | grep -c "^r/r \* $inode:	Mail/enron-copy.pst$")" = 1 ] || fail "fls -d: $(fls -r -d -p fat.img)"
    istat fat.img "$inode" 2>&1 | grep -q 'Error recovering deleted file' || fail "libtsk's guess of the deleted chain did not fail"
    "$pstfind" --details --files fat.img > files.txt 2> err.txt || fail "pstfind exited with $?: $(cat err.txt)"
    got=$(awk -F'\t' 'NR > 1 {print $1, $13, $14, $15, $16}' files.txt)
    [ "$got" = "$pos /Mail/enron-copy.pst $inode 0 deleted" ] || fail "the deleted store's line: [$got], fls -d names inode $inode, from $pos"
    "$pstfind" --carve out --files fat.img > /dev/null 2>&1 || fail "pstfind --carve --files exited with $?"
    grep -q "<pstfind:note>not recovered through its file system: /Mail/enron-copy.pst: a deleted file's runs are not kept on fat32" out/report.xml ||
        fail "the report's note: $(grep -o '<pstfind:note>[^<]*' out/report.xml)"
    ok "the deleted store named by its directory entry, as fls -d lists it, its runs unknown"
    ;;
*) fail "no such case" ;;
esac
