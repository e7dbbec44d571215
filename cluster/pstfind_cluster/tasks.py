"""The worker's side: one part of one image scanned by pstfind.

A worker reads only images under the evidence roots it was started with
and writes only into the parts folder it was started with, both fixed in its
environment; a message names an image, a range and the name of the part
file, and nothing else:

  PSTFIND_EVIDENCE  the evidence roots, separated by colons
  PSTFIND_PARTS     the shared folder the part files are written to
  PSTFIND_BIN       the pstfind program (pstfind on PATH if unset)
"""
import logging
import os
import re
import shutil
import signal
import socket
import subprocess

from .app import SCAN_PART, app

log = logging.getLogger(__name__)

# Part names are chosen by the dispatcher; no separator, no leading dot, so a
# name can only ever be a plain file in the parts folder.
PART_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,127}")
# A message is one line from pstfind; more than this is not a message.
MAX_MESSAGE = 4096
# pstfind killed by a signal (a machine going down, an operator's kill, a
# crash) is tried again this many times before the part counts as failed.
SIGNAL_RETRIES = 3


class Refused(Exception):
    pass


class Settings:
    def __init__(self, roots, parts, pstfind):
        self.roots, self.parts, self.pstfind = roots, parts, pstfind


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
    return Settings([os.path.realpath(r) for r in roots], os.path.realpath(parts), os.path.abspath(found))


def under(path, roots):
    return any(path == r or path.startswith(r.rstrip("/") + "/") for r in roots)


def evidence_path(image, roots):
    """The real path of IMAGE, with every symlink and .. resolved, if it and
    every file beside it that may belong to its set (an EWF set's segments,
    a split set's pieces: files named like it up to its last dot) lie under
    ROOTS; Refused otherwise."""
    if not isinstance(image, str) or not os.path.isabs(image) or "\0" in image:
        raise Refused("not an absolute path")
    real = os.path.realpath(image)
    if not under(real, roots):
        raise Refused("outside the evidence roots")
    folder, name = os.path.split(real)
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


def count_lines(path):
    n = 0
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            n += block.count(b"\n")
    return n


def failure(message, **more):
    return {"status": 1, "message": message, "hits": 0, "bytes": 0, **more}


@app.task(name=SCAN_PART, bind=True)
def scan_part(self, image, start, end, part):
    """Scans positions START to END (None: to the end) of IMAGE into the part
    file PART. Returns pstfind's status, its message (the image named as
    the message named it), the number of hits and the part file's size.
    The part file is written in full or not at all, also on failure, when it
    holds the hits before the failure; a part run twice writes the same file."""
    node = self.request.hostname or socket.gethostname()
    try:
        s = settings()
    except ValueError as e:
        log.error("refusing %s: %s", image, e)
        return failure(f"Failed to open file {image}: worker {node}: {e}", node=node)
    if not (isinstance(start, int) and start >= 0 and (end is None or isinstance(end, int) and end > start)):
        return failure(f"Failed to open file {image}: bad range {start!r}-{end!r}", node=node)
    if not isinstance(part, str) or not PART_NAME.fullmatch(part):
        return failure(f"Failed to open file {image}: bad part name {part!r}", node=node)
    try:
        real = evidence_path(image, s.roots)
    except Refused as e:
        log.warning("refusing %r: %s", image, e)
        return failure(f"Failed to open file {image}: refused by worker {node}: {e}", node=node)

    final = os.path.join(s.parts, part)
    temporary = f"{final}.tmp-{node.replace('/', '_')}-{os.getpid()}"
    argv = [s.pstfind, "--range", f"{start}-{'' if end is None else end}", "--", real]
    try:
        with open(temporary, "wb") as out:
            run = subprocess.run(die_with_parent(argv), stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.PIPE)
            out.flush()
            os.fsync(out.fileno())
        if run.returncode < 0:
            os.unlink(temporary)
            name = signal.Signals(-run.returncode).name
            if self.request.retries < SIGNAL_RETRIES:
                log.warning("pstfind %s killed by %s; the part goes back to the queue", argv, name)
                raise self.retry(countdown=1, max_retries=SIGNAL_RETRIES)
            return failure(f"Failed to read file {image}: pstfind was killed by {name} "
                           f"{SIGNAL_RETRIES + 1} times on bytes {start}-{'' if end is None else end}", node=node)
        hits = count_lines(temporary)
        size = os.path.getsize(temporary)
        os.replace(temporary, final)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    message = run.stderr.decode("utf-8", "replace").strip()[:MAX_MESSAGE]
    return {"status": run.returncode, "message": in_message(message, real, image),
            "hits": hits, "bytes": size, "node": node}
