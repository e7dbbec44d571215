"""Scans images on the workers, a part at a time, and writes each image's hits
in order, as one pstfind run on the image would print them.

  /usr/bin/python3 -m pstfind_cluster.dispatch [--part-size SIZE] [-o DIR]
        [--parts DIR] [--pstfind PATH] IMAGE...

Each image's length comes from `pstfind --size`, run here; its parts are
queued for the workers, and the part files they write to the shared parts
folder are copied out in order as they complete. One image's hits go to
standard output, unless -o names a folder; with -o, each image's hits go to
a file in it named after the image (its path below the images' common
folder, with .hits added), written as NAME.hits.partial until the image is
done.

Exit status 0 when every part of every image was scanned; 1 when any image
failed, with that image's message on standard error, one line, as pstfind
would print it, and its hits before the failure (no hit of a later part)
in its output.
"""
import argparse
import os
import signal
import subprocess
import sys
import time
import uuid

from celery.exceptions import TimeoutError as WaitTimeout
from kombu.exceptions import OperationalError

import redis

from .app import (SCAN_PART, ConfigError, app, connect, mark_over, queue, scan_of, visibility_timeout,
                  whole_seconds)
from .broker import SOCKET_TIMEOUT, Broker
from .sizes import cut, parse_size
from .tasks import in_message, pstfind_environment

DEFAULT_PART_SIZE = "16G"
# A part size that cuts an image finer than this is a mistake, not a plan.
MAX_PARTS = 100_000
# How long a part file may take to show up on the shared folder after its
# worker said it was written (attribute caches of network file systems).
PART_FILE_WAIT = 30
# With no part done after this long, say so if no worker takes the queue.
IDLE_WARNING = 10
# How long Redis may not answer before the job is given up: a restart of
# Redis takes seconds; a machine rebooted, a minute or two.
DEFAULT_BROKER_WAIT = 120
# A part whose task failed (not its pstfind) is queued again this many times.
TASK_RETRIES = 3
# What Celery and the Redis client raise when Redis goes away.
BROKER_ERRORS = (redis.RedisError, OperationalError, ConnectionError, OSError)


class Failed(Exception):
    """An image that cannot be scanned whole: the message is pstfind's."""


class Stopped(BaseException):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def program_message(prog, text):
    return f"{prog}: {text}"


def say(text):
    print(program_message("pstfind-dispatch", text), file=sys.stderr, flush=True)


class Part:
    def __init__(self, image, start, end, name, size):
        self.start, self.end, self.name = start, end, name
        self.args = [image.path, start, end, name, size]
        self.where = f"bytes {start}-{'' if end is None else end}"
        self.result = None

    def send(self, anew=False):
        """Queues the part; again under the same task id when Redis lost it,
        so that a worker still running it answers the same wait; ANEW, under
        a new one, when its task failed and its result is stored."""
        task_id = self.result.id if self.result is not None and not anew else None
        self.result = app.send_task(SCAN_PART, args=self.args, task_id=task_id)


class Image:
    def __init__(self, arg, index):
        self.arg = arg                      # as the user named it
        self.path = os.path.abspath(arg)    # as the workers are told
        self.index = index
        self.size = None
        self.error = None
        self.parts = []
        self.copied = 0                     # parts written out or given up


def image_size(pstfind, image):
    """The length of IMAGE as pstfind would scan it; None when pstfind opens
    it but reads it in order, not knowing its length (a file shorter than a
    header is read so); Failed with pstfind's message otherwise."""
    try:
        run = subprocess.run([pstfind, "--size", "--", image.arg], stdin=subprocess.DEVNULL,
                             capture_output=True, env=pstfind_environment())
    except OSError as e:
        raise Failed(f"Failed to run {pstfind}: {e.strerror}") from None
    text = run.stdout.decode("ascii", "replace").strip()
    if run.returncode == 0 and text.isdigit():
        return int(text)
    message = run.stderr.decode("utf-8", "replace").strip()
    if message.startswith("Failed to tell the length of "):
        return None
    raise Failed(message or f"{pstfind} --size {image.arg} exited with status {run.returncode}")


def output_names(images, folder):
    """Each image's output file in FOLDER: its path below the images' common
    folder, so that disk.E01 of two cases lands in two files."""
    paths = [os.path.realpath(i.path) for i in images]
    common = os.path.commonpath([os.path.dirname(p) for p in paths])
    names = [os.path.join(folder, os.path.relpath(p, common) + ".hits") for p in paths]
    seen = {}
    for image, name in zip(images, names):
        if name in seen:
            raise ConfigError(f"{image.arg} and {seen[name].arg} are the same image")
        seen[name] = image
    return names


class BrokerGone(Exception):
    """Redis did not answer for longer than the dispatcher waits for it."""


class Dispatcher:
    def __init__(self, images, part_size, parts_folder, pstfind):
        self.images = images
        self.part_size = part_size
        self.parts_folder = parts_folder
        self.pstfind = pstfind
        self.job = uuid.uuid4().hex[:16]
        self.vt = visibility_timeout()
        self.broker_wait = whole_seconds(os.environ, "PSTFIND_BROKER_WAIT", DEFAULT_BROKER_WAIT)
        self.broker = Broker(os.environ)
        # Parts of a worker killed outright come back once the visibility
        # timeout has passed and someone looks for them; workers look only
        # every 100 s or so, the dispatcher as often as it waits.
        self.poll = max(1.0, min(10.0, self.vt / 2))
        self.channel = None
        self.done_any = False
        self.started = time.monotonic()
        self.warned = False
        self.run_id = None
        self.down_since = None
        self.restarted = False
        self.suspects = set()

    # -- queueing ---------------------------------------------------------

    def submit(self):
        self.run_id = self.through_broker(self.broker.run_id)
        for image in self.images:
            try:
                image.size = image_size(self.pstfind, image)
            except Failed as e:
                image.error = str(e)
                continue
            # An image of no known length is one part, scanned whole by one
            # worker, as pstfind alone would.
            ranges = [(0, None)] if image.size is None else cut(image.size, self.part_size)
            if len(ranges) > MAX_PARTS:
                image.error = (f"Failed to open file {image.arg}: a part size of {self.part_size} bytes "
                               f"cuts it into {len(ranges)} parts, more than {MAX_PARTS}")
                continue
            for k, (start, end) in enumerate(ranges):
                part = Part(image, start, end, f"{self.job}-{image.index:05}-{k:06}.hits", image.size)
                self.through_broker(part.send)
                image.parts.append(part)

    # -- waiting ----------------------------------------------------------

    def restore_lost(self):
        """Puts back in the queue the parts taken by workers that died
        without a word, once the visibility timeout says they are lost;
        what a worker does when it starts."""
        try:
            if self.channel is None:
                self.connection = app.connection_for_write()
                self.channel = self.connection.default_channel
            qos = self.channel.qos
            if hasattr(qos, "restore_visible"):
                qos.restore_visible(num=getattr(self.channel, "unacked_restore_limit", None), interval=1)
        except Exception:
            # The next wait says if the broker is gone for good.
            self.channel = None

    def wait(self, part):
        while True:
            if not self.broker_answers():
                time.sleep(1)
                continue
            try:
                return part.result.get(timeout=self.poll, propagate=False, disable_sync_subtasks=False)
            except WaitTimeout:
                pass
            except BROKER_ERRORS as e:
                self.broker_down(e)
                time.sleep(0.2)
                continue
            self.restore_lost()
            try:
                self.idle_warning()
            except BROKER_ERRORS as e:
                self.broker_down(e)
            self.requeue_lost()

    def through_broker(self, action):
        """ACTION's value, ACTION called again while Redis does not answer;
        BrokerGone once it has not answered for PSTFIND_BROKER_WAIT s."""
        while True:
            try:
                value = action()
            except BROKER_ERRORS as e:
                self.broker_down(e)
                time.sleep(1)
                continue
            self.down_since = None
            return value

    def broker_answers(self):
        """Whether Redis answers; notes a restart (a new run id), after which
        the parts it lost are looked for. BrokerGone once it has not answered
        for PSTFIND_BROKER_WAIT seconds."""
        try:
            run_id = self.broker.run_id()
        except redis.RedisError as e:
            self.broker_down(e)
            return False
        self.down_since = None
        if run_id != self.run_id:
            self.run_id = run_id
            self.restarted = True
            say("the broker restarted; parts it lost will be queued again")
        return True

    def broker_down(self, error):
        now = time.monotonic()
        if self.down_since is None:
            self.down_since = now
            say(f"the broker does not answer ({error}); waiting up to {self.broker_wait} s for it")
        elif now - self.down_since > self.broker_wait:
            raise BrokerGone(f"the broker has not answered for {self.broker_wait} s ({error}); "
                             "the job is given up (PSTFIND_BROKER_WAIT)")

    def pending(self):
        return [p for i in self.images for p in i.parts[i.copied:]]

    def requeue_lost(self):
        """After a restart of Redis, queues again the parts it no longer
        holds, queued or taken, and holds no result of: seen so at two
        looks in a row, since a message a worker is taking is in neither
        place for a moment. A worker still running such a part answers
        under the same task id; the part then runs twice, to the same file."""
        if not self.restarted:
            return
        ids = {p.result.id: p for p in self.pending()}
        if not ids:
            return
        try:
            missing = set(ids) - self.broker.held_ids()
            missing -= self.broker.with_result(list(missing))
            for task in missing & self.suspects:
                ids[task].send()
        except BROKER_ERRORS as e:
            self.broker_down(e)
            return
        self.suspects = missing - self.suspects

    def idle_warning(self):
        if self.done_any or self.warned or time.monotonic() - self.started < IDLE_WARNING:
            return
        name = queue()
        consumers = [w for w, queues in (app.control.inspect(timeout=1.0).active_queues() or {}).items()
                     if any(q.get("name") == name for q in queues or [])]
        self.warned = True
        if not consumers:
            say(f"no worker consumes the queue {name} (PSTFIND_QUEUE); the parts wait in it")

    def part_file(self, name, size):
        """The part file NAME, open, once it is SIZE bytes long."""
        path = os.path.join(self.parts_folder, name)
        deadline = time.monotonic() + PART_FILE_WAIT
        while True:
            try:
                f = open(path, "rb")
                if os.fstat(f.fileno()).st_size == size:
                    return f
                f.close()
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline:
                raise Failed(f"Failed to read part file {path}: not there or not {size} bytes "
                             f"{PART_FILE_WAIT} s after its worker wrote it")
            time.sleep(0.2)

    # -- writing ----------------------------------------------------------

    def scan(self, image, out):
        """Copies IMAGE's parts to OUT in order as they complete; Failed with
        the message of the first part that failed, after that part's hits,
        and the parts behind it taken off the queue."""
        for n, part in enumerate(image.parts):
            try:
                self.copy(image, part, out)
            except Failed:
                image.copied = len(image.parts)
                self.revoke(image.parts[n + 1:])
                raise
            image.copied = n + 1

    def copy(self, image, part, out):
        value = self.wait(part)
        for _ in range(TASK_RETRIES):
            if isinstance(value, dict):
                break
            # The task itself failed, not pstfind: most often its result
            # could not be stored while Redis was away.
            say(f"{part.where} of {image.arg} failed on the worker ({value!r}); queued again")
            self.through_broker(part.result.forget)
            self.through_broker(lambda: part.send(anew=True))
            value = self.wait(part)
        self.done_any = True
        if not isinstance(value, dict):
            raise Failed(f"Failed to read file {image.arg}: {part.where} failed on the worker: {value!r}")
        written = value.get("bytes", 0)
        if written:
            with self.part_file(part.name, written) as f:
                while block := f.read(1 << 20):
                    out.write(block)
        out.flush()
        self.through_broker(part.result.forget)
        self.remove(part.name)
        status = value.get("status")
        if status != 0:
            message = value.get("message") or (
                f"Failed to read file {image.arg}: pstfind exited with status {status} on {part.where}")
            raise Failed(in_message(message, image.path, image.arg))

    # -- ending -----------------------------------------------------------

    def cancel(self):
        """Stops a job cut short: its parts off the queue, marked to be
        skipped by any worker that takes one still, its files gone."""
        self.revoke(self.pending())
        self.sweep()

    def revoke(self, parts):
        ids = {p.result.id for p in parts}
        if not ids:
            return
        try:
            mark_over(app, {scan_of(p.name) for p in parts})
            self.broker.remove_queued(ids)
            app.control.revoke(list(ids))
        except Exception:
            pass

    def finish(self):
        """The job is over: a part of it that a restart of Redis had run
        twice writes no file after this."""
        try:
            mark_over(app, {scan_of(p.name) for i in self.images for p in i.parts})
        except Exception:
            pass
        self.sweep()

    def remove(self, name):
        try:
            os.unlink(os.path.join(self.parts_folder, name))
        except FileNotFoundError:
            pass

    def sweep(self):
        """Removes what this job left in the parts folder: the files of parts
        not copied, the temporary files of workers killed mid-part."""
        try:
            with os.scandir(self.parts_folder) as entries:
                for e in entries:
                    if e.name.startswith(self.job + "-"):
                        self.remove(e.name)
        except OSError:
            pass


class WriteFailed(Exception):
    pass


class Output:
    """Where one image's hits go; any failure to write is WriteFailed,
    naming the file and why. A file in a folder is written as NAME.partial
    and takes its name only when the image was scanned whole."""

    def __init__(self, path=None):
        self.path = path
        self.partial = None if path is None else path + ".partial"
        try:
            if path is None:
                self.f = sys.stdout.buffer
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                self.f = open(self.partial, "wb")
        except OSError as e:
            raise self.failed(e) from None

    def failed(self, error):
        where = "" if self.path is None else f" {self.partial}"
        return WriteFailed(f"Failed to write output{where}: {error.strerror or error}")

    def write(self, data):
        try:
            self.f.write(data)
        except BrokenPipeError:
            raise
        except OSError as e:
            raise self.failed(e) from None

    def flush(self):
        try:
            self.f.flush()
        except BrokenPipeError:
            raise
        except OSError as e:
            raise self.failed(e) from None

    def finish(self, whole=True):
        """The hits are all written; the file takes its name if WHOLE."""
        self.flush()
        if self.path is not None:
            try:
                self.f.close()
                if whole:
                    os.replace(self.partial, self.path)
            except OSError as e:
                raise self.failed(e) from None


def _stop(signum, frame):
    raise Stopped(signum)


def main(argv=None):
    prog = "pstfind-dispatch"
    parser = argparse.ArgumentParser(prog=prog, description="Scan images on the workers, a part at a time.")
    parser.add_argument("images", nargs="+", metavar="IMAGE")
    parser.add_argument("--part-size", default=DEFAULT_PART_SIZE,
                        help=f"bytes per part, with K, M, G, T or s (sectors) (default {DEFAULT_PART_SIZE})")
    parser.add_argument("-o", "--output", metavar="DIR",
                        help="write each image's hits to a file in DIR (needed for more than one image)")
    parser.add_argument("--parts", metavar="DIR", help="the shared parts folder the workers write to "
                        "(default: $PSTFIND_PARTS)")
    parser.add_argument("--pstfind", metavar="PATH", help="the pstfind program that sizes the images "
                        "(default: $PSTFIND_BIN, or pstfind on PATH)")
    args = parser.parse_args(argv)
    try:
        part_size = parse_size(args.part_size)
    except ValueError as e:
        parser.error(str(e))
    if part_size <= 0:
        parser.error("the part size must be at least one byte")
    if args.output is None and len(args.images) != 1:
        parser.error("more than one image needs -o DIR")
    if "-" in args.images:
        parser.error("standard input cannot be cut into parts: scan it with pstfind -")
    parts_folder = args.parts or os.environ.get("PSTFIND_PARTS", "")
    if not parts_folder or not os.path.isdir(parts_folder):
        parser.error("--parts or PSTFIND_PARTS must name the workers' parts folder")
    pstfind = args.pstfind or os.environ.get("PSTFIND_BIN") or "pstfind"
    images = [Image(a, n) for n, a in enumerate(args.images)]
    try:
        connect(app)
        # Celery's own retries of a Redis that does not answer would hold a
        # wait for 20 s; the dispatcher retries itself, up to
        # PSTFIND_BROKER_WAIT, and gives up on time.
        app.conf.result_backend_transport_options = {"retry_policy": {"max_retries": 1}}
        # A Redis that stops answering (its machine frozen, a network cut)
        # without closing its connections must not hold a read for ever.
        app.conf.redis_socket_timeout = app.conf.redis_socket_connect_timeout = SOCKET_TIMEOUT
        app.conf.broker_transport_options = dict(app.conf.broker_transport_options, socket_timeout=SOCKET_TIMEOUT,
                                                 socket_connect_timeout=SOCKET_TIMEOUT)
        names = output_names(images, args.output) if args.output is not None else [None]
        d = Dispatcher(images, part_size, os.path.realpath(parts_folder), pstfind)
    except ConfigError as e:
        print(program_message(prog, e), file=sys.stderr)
        return 2
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _stop)
    try:
        status = run_job(d, images, names)
    except WriteFailed as e:
        d.cancel()
        print(e, file=sys.stderr)
        return 1
    except BrokenPipeError:
        # Like any filter whose reader went away: die by SIGPIPE, at once.
        d.cancel()
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
    except Stopped as e:
        d.cancel()
        signal.signal(e.signum, signal.SIG_DFL)
        os.kill(os.getpid(), e.signum)
    except Exception as e:
        # The broker or the result store went away, most likely.
        d.cancel()
        print(program_message(prog, f"{type(e).__name__}: {e}" if not isinstance(e, BrokerGone) else e),
              file=sys.stderr, flush=True)
        # The results still held cannot tell a Redis that is gone that
        # they are let go; the one line above says all there is to say.
        sys.unraisablehook = lambda _: None
        return 1
    d.finish()
    return status


def run_job(d, images, names):
    """Scans the images, each into its output: 0, or 1 when any failed. An
    image that could not be sized gets no output file; one that failed
    keeps its hits before the failure in NAME.partial."""
    status = 0
    d.submit()
    for image, name in zip(images, names):
        if image.error:
            status = 1
            print(image.error, file=sys.stderr, flush=True)
            continue
        out = Output(name)
        try:
            d.scan(image, out)
        except Failed as e:
            status = 1
            out.finish(whole=False)
            print(e, file=sys.stderr, flush=True)
        else:
            out.finish()
    return status


if __name__ == "__main__":
    sys.exit(main())
