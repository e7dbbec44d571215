"""The worker's side: one part of one image scanned by pstfind.

A worker reads only images under the evidence roots it was started with
and writes only into the parts folder it was started with, both fixed in its
environment; a message names an image, a range and the name of the part
file, and nothing else:

  PSTFIND_EVIDENCE  the evidence roots, separated by colons
  PSTFIND_PARTS     the shared folder the part files are written to
  PSTFIND_BIN       the pstfind program (pstfind on PATH if unset)
  PSTFIND_PART_TIMEOUT  seconds a part may run before its pstfind is
                    killed and the part fails (86400)
"""
import errno
import logging
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading

from .app import SCAN_PART, app, scan_of, scan_over, whole_seconds

log = logging.getLogger(__name__)

# Part names are chosen by the dispatcher; no separator, no leading dot, so a
# name can only ever be a plain file in the parts folder.
PART_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,127}")
# A message is one line from pstfind; more than this is not a message.
MAX_MESSAGE = 4096
# pstfind killed by a signal (a machine going down, an operator's kill, a
# crash) is tried again this many times before the part counts as failed.
SIGNAL_RETRIES = 3
# A part longer than this is stuck, not slow: a 64 GiB part read at 10 MB/s,
# slower than any disk still in use, takes under two hours; a day is far above
# any real part and still ends a part that waits for ever.
DEFAULT_PART_TIMEOUT = 86400
# The first bytes of an EWF segment: its set is read by name, segment after
# segment, and cannot be handed to pstfind as one open file.
EWF_SIGNATURE = b"EVF\x09\x0d\x0a\xff\x00"
# The first bytes of a VMDK that pstfind reads by name: a descriptor, whose
# extents lie beside it, or a sparse file whose embedded descriptor names the
# file itself. Other virtual disks (VHD, VHDX, qcow2) are one file each and
# are handed over open; a differencing one, whose parent lies beside it, is
# then refused by pstfind as a part missing.
VMDK_SIGNATURES = (b"# Disk DescriptorFile", b"KDMV")


class Refused(Exception):
    pass


class Settings:
    def __init__(self, roots, parts, pstfind, part_timeout):
        self.roots, self.parts, self.pstfind, self.part_timeout = roots, parts, pstfind, part_timeout


def settings(environ=os.environ):
    """The worker's roots, parts folder and program, checked; ValueError
    saying what is wrong."""
    roots = [r for r in environ.get("PSTFIND_EVIDENCE", "").split(":") if r]
    if not roots:
        raise ValueError("no evidence roots: set PSTFIND_EVIDENCE (or --evidence) to the folders images lie under")
    for r in roots:
        if not os.path.isabs(r):
            raise ValueError(f"evidence root {r} is not an absolute path")
        if not os.path.exists(r):
            raise ValueError(f"evidence root {r} does not exist")
    parts = environ.get("PSTFIND_PARTS", "")
    if not parts or not os.path.isabs(parts) or not os.path.isdir(parts):
        raise ValueError("PSTFIND_PARTS (or --parts) must name an existing folder by its absolute path")
    if not os.access(parts, os.W_OK | os.X_OK):
        raise ValueError(f"parts folder {parts} is not writable")
    program = environ.get("PSTFIND_BIN") or "pstfind"
    found = shutil.which(program)
    if not found:
        raise ValueError(f"pstfind program {program} not found or not executable (PSTFIND_BIN)")
    timeout = whole_seconds(environ, "PSTFIND_PART_TIMEOUT", DEFAULT_PART_TIMEOUT)
    return Settings([os.path.realpath(r) for r in roots], os.path.realpath(parts), os.path.abspath(found), timeout)


def under(path, roots):
    return any(path == r or path.startswith(r.rstrip("/") + "/") for r in roots)


def evidence_path(image, roots):
    """The real path of IMAGE, with every symlink and .. resolved, if it and
    every file beside it that may belong to its set (an EWF set's segments,
    a split set's pieces: files named like it up to its last dot, a VMDK
    descriptor's extents) lie under
    ROOTS; Refused otherwise."""
    if not isinstance(image, str) or not os.path.isabs(image) or "\0" in image:
        raise Refused("not an absolute path")
    real = os.path.realpath(image)
    if not under(real, roots):
        raise Refused("outside the evidence roots")
    folder, name = os.path.split(real)
    for extent in vmdk_extents(real):
        if not under(os.path.realpath(os.path.join(folder, extent)), roots):
            raise Refused(f"extent {extent} beside it is outside the evidence roots")
    stem, dot, _ = name.rpartition(".")
    if dot:
        try:
            beside = [e.name for e in os.scandir(folder) if e.name.startswith(stem + ".")]
        except OSError:
            beside = []   # pstfind says what is wrong with the folder
        for other in beside:
            if not under(os.path.realpath(os.path.join(folder, other)), roots):
                raise Refused(f"{other} beside it is outside the evidence roots")
    return real


def vmdk_extents(real):
    """The files a VMDK descriptor at REAL names as its extents, by their
    last component (pstfind looks for them beside it); none for any other
    file, or one that cannot be read (pstfind says what is wrong)."""
    # Only a regular file is looked into, and without waiting: opening a
    # FIFO to read would block until someone writes to it (pstfind refuses
    # it later, as what it is).
    try:
        fd = os.open(real, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return []
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return []
        head = os.pread(fd, 1 << 16, 0)
    except OSError:
        return []
    finally:
        os.close(fd)
    if not head.startswith(VMDK_SIGNATURES[0]):
        return []
    names = re.findall(rb'^\s*(?:RW|RDONLY|NOACCESS)\s+\d+\s+\w+\s+"([^"]*)"', head, re.M)
    return [os.path.basename(n.decode("utf-8", "replace").replace("\\", "/")) for n in names]


def in_message(message, old, new):
    """MESSAGE with the image path OLD, where pstfind names it ("... file
    OLD" at the end or before " " or ":"), put back as NEW."""
    for what in ("Failed to read file ", "Failed to open file "):
        head = what + old
        if message.startswith(head) and message[len(head):len(head) + 1] in ("", " ", ":"):
            return what + new + message[len(head):]
    return message


def die_with_parent(argv):
    """ARGV run so that the process dies with the one that started it: a
    worker process killed mid-part takes its pstfind along rather than leave
    it scanning. setpriv (util-linux) sets that and runs the program; a
    preexec_fn would do the same, at three times the cost of starting it."""
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "KILL", "--", *argv] if setpriv else argv


def failure(message, **more):
    return {"status": 1, "message": message, "hits": 0, "bytes": 0, **more}


def open_beneath(real, roots):
    """IMAGE's file, REAL, opened by walking down from the root it lies under
    one component at a time, following no symlink: a folder swapped for a
    symlink between the check of the path and this open fails it rather than
    lead out of the root. Refused when the path changed so, or when what is
    there is neither a regular file nor a block device (a FIFO would hold
    the worker until someone opened its other end); OSError when the file
    cannot be opened."""
    root = max((r for r in roots if under(real, [r])), key=len)
    names = [n for n in os.path.relpath(real, root).split("/") if n != "."]
    fd = os.open(root, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for name in names[:-1]:
            step = os.open(name, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            os.close(fd)
            fd = step
        if names:
            # Not blocking: opening a FIFO to read waits for a writer.
            step = os.open(names[-1], os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            os.close(fd)
            fd = step
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            raise Refused("its path changed as it was opened (a symlink where a folder was)") from None
        raise
    mode = os.fstat(fd).st_mode
    if not (stat.S_ISREG(mode) or stat.S_ISBLK(mode)):
        os.close(fd)
        raise Refused("not a regular file or block device")
    os.set_blocking(fd, True)
    return fd


def read_as_set(fd, real):
    """Whether pstfind reads REAL with other files beside it, by their names:
    an EWF segment or a VMDK (by their signatures), a split set's piece (a
    name ending in a dot and digits)."""
    _, dot, ext = os.path.basename(real).rpartition(".")
    if dot and ext.isdigit():
        return True
    try:
        head = os.pread(fd, 32, 0)
        return head.startswith(EWF_SIGNATURE) or head.startswith(VMDK_SIGNATURES)
    except OSError:
        return False   # pstfind reads the file, and says where it failed


def pstfind_environment():
    """All pstfind is given of the worker's environment: where programs are.
    The broker's password and the rest stay in the worker."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}


class PartWriteFailed(Exception):
    pass


def copy_hits(source, fd):
    """pstfind's hits from the pipe SOURCE into the part file FD, every write
    checked, then synced: (bytes, lines), or PartWriteFailed with the error."""
    size = lines = 0
    try:
        while block := source.read(1 << 16):
            size += len(block)
            lines += block.count(b"\n")
            view = memoryview(block)
            while view:
                view = view[os.write(fd, view):]
        os.fsync(fd)
    except OSError as e:
        raise PartWriteFailed(e.strerror or str(e)) from None
    return size, lines


class Run:
    """pstfind's run on a part, its hits copied into a part file."""

    def __init__(self, argv, image_fd, timeout):
        self.argv, self.image_fd, self.timeout = argv, image_fd, timeout
        self.timed_out = False
        self.size = self.hits = 0
        self.returncode = None
        self.message = ""

    def into(self, fd):
        with tempfile.TemporaryFile() as errors:
            p = subprocess.Popen(die_with_parent(self.argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=errors, env=pstfind_environment(),
                                 pass_fds=() if self.image_fd is None else (self.image_fd,))
            timer = threading.Timer(self.timeout, self._stop, (p,))
            timer.daemon = True
            timer.start()
            try:
                self.size, self.hits = copy_hits(p.stdout, fd)
            except BaseException:
                p.kill()
                raise
            finally:
                p.stdout.close()
                p.wait()
                timer.cancel()
            self.returncode = p.returncode
            errors.seek(0)
            self.message = errors.read(MAX_MESSAGE).decode("utf-8", "replace").strip()

    def _stop(self, p):
        self.timed_out = True
        p.kill()


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def checked_part(image, start, end, part, node):
    """The worker's settings if the message is one to act on; a failure to
    return otherwise."""
    try:
        s = settings()
    except ValueError as e:
        log.error("refusing %s: %s", image, e)
        return None, failure(f"Failed to open file {image}: worker {node}: {e}", node=node)
    if not (isinstance(start, int) and start >= 0 and (end is None or isinstance(end, int) and end > start)):
        return None, failure(f"Failed to open file {image}: bad range {start!r}-{end!r}", node=node)
    if not isinstance(part, str) or not PART_NAME.fullmatch(part):
        return None, failure(f"Failed to open file {image}: bad part name {part!r}", node=node)
    return s, None


@app.task(name=SCAN_PART, bind=True)
def scan_part(self, image, start, end, part, size=None):
    """Scans positions START to END (None: to the end) of IMAGE, which was
    SIZE bytes long when it was sized (None: not known), into the part file
    PART. Returns pstfind's status, its message (the image named as the
    message named it), the number of hits and the part file's size (no file
    when there is no hit). The part file is written in full or not at all,
    also on failure, when it holds the hits before the failure; a part run
    twice writes the same file. A part of a job that is over (cancelled, or
    done) is skipped."""
    node = self.request.hostname or socket.gethostname()
    s, refused = checked_part(image, start, end, part, node)
    if refused:
        return refused
    if size is not None and not (isinstance(size, int) and size >= 0):
        return failure(f"Failed to open file {image}: bad size {size!r}", node=node)
    if scan_over(app, scan_of(part)):
        log.info("skipping %s of %s: its job is over", part, image)
        return failure(f"Failed to read file {image}: its scan was cancelled", node=node, skipped=True)
    where = f"{start}-{'' if end is None else end}"
    try:
        real = evidence_path(image, s.roots)
        image_fd = open_beneath(real, s.roots)
    except Refused as e:
        log.warning("refusing %r: %s", image, e)
        return failure(f"Failed to open file {image}: refused by worker {node}: {e}", node=node)
    except OSError:
        return failure(f"Failed to open file {image}", node=node)
    try:
        # The file opened is the file scanned; a set is read by its names.
        name = real if read_as_set(image_fd, real) else f"/dev/fd/{image_fd}"
        argv = [s.pstfind, "--range", where, *([] if size is None else ["--expect-size", str(size)]), "--", name]
        return scan_into_part(self, s, argv, image_fd, image, name, where, part, node)
    finally:
        os.close(image_fd)


def scan_into_part(task, s, argv, image_fd, image, name, where, part, node):
    final = os.path.join(s.parts, part)
    # An unpredictable name, created anew (O_EXCL, O_NOFOLLOW): nothing
    # planted in the parts folder can be written through.
    fd, temporary = tempfile.mkstemp(prefix=part + ".tmp-", dir=s.parts)
    run = Run(argv, image_fd, s.part_timeout)
    try:
        try:
            run.into(fd)
        finally:
            os.close(fd)
    except PartWriteFailed as e:
        remove(temporary)
        log.error("part file %s of %s (bytes %s): %s", final, image, where, e)
        return failure(f"Failed to write part file {final} (bytes {where} of {image}): {e}", node=node)
    except BaseException:
        remove(temporary)
        raise
    if run.timed_out or run.returncode < 0:
        remove(temporary)
        if run.timed_out:
            return failure(f"Failed to read file {image}: bytes {where} took longer than {s.part_timeout} s, "
                           f"the time limit of a part (PSTFIND_PART_TIMEOUT)", node=node)
        signame = signal.Signals(-run.returncode).name
        if task.request.retries < SIGNAL_RETRIES:
            log.warning("pstfind %s killed by %s; the part goes back to the queue", argv, signame)
            raise task.retry(countdown=1, max_retries=SIGNAL_RETRIES)
        return failure(f"Failed to read file {image}: pstfind was killed by {signame} "
                       f"{SIGNAL_RETRIES + 1} times on bytes {where}", node=node)
    hits, size = run.hits, run.size
    if size == 0 or scan_over(app, scan_of(part)):
        remove(temporary)
        size = hits = 0
    else:
        try:
            os.replace(temporary, final)
        except FileNotFoundError:
            # Its job ended meanwhile, and the dispatcher cleared its files.
            log.info("part file of %s gone before it was complete: its job is over", part)
            return failure(f"Failed to read file {image}: its job ended as bytes {where} were scanned",
                           node=node, skipped=True)
    return {"status": run.returncode, "message": in_message(run.message, name, image),
            "hits": hits, "bytes": size, "node": node}
