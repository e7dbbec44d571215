#!/usr/bin/python3
"""What the cluster costs over one pstfind: an image scanned whole by
`pstfind IMAGE` against the same image cut into parts by the dispatcher and
scanned by one worker running one part at a time, on this machine, the image
in the page cache. Prints the median of RUNS runs of each.

  /usr/bin/python3 bench/cluster_overhead.py PSTFIND [IMAGE] [--parts N] [--runs N]

Without IMAGE, makes a 2 GiB image of random bytes in a scratch folder.
Starts a Redis (127.0.0.1, a free port) and the worker of its own, and
stops them when done.
"""
import argparse
import os
import re
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLUSTER = os.path.join(os.path.dirname(HERE), "cluster")
PYTHON = "/usr/bin/python3"


def timed(argv, env=None):
    t = time.perf_counter()
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    elapsed = time.perf_counter() - t
    if p.returncode != 0:
        sys.exit(f"{argv}: status {p.returncode}: {p.stderr.decode()[-300:]}")
    return elapsed, p.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pstfind")
    parser.add_argument("image", nargs="?")
    parser.add_argument("--parts", type=int, default=16)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    pstfind = os.path.abspath(args.pstfind)
    work = tempfile.mkdtemp(prefix="pstfind-overhead.")
    procs = []
    try:
        image = os.path.abspath(args.image) if args.image else os.path.join(work, "random.img")
        if not args.image:
            with open(image, "wb") as f:
                for _ in range(2048):
                    f.write(secrets.token_bytes(1 << 20))
        size = int(subprocess.run([pstfind, "--size", image], capture_output=True, check=True).stdout)
        part = -(-size // args.parts)
        parts_dir = os.path.join(work, "parts")
        os.mkdir(parts_dir)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        password = secrets.token_hex(12)
        procs.append(subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                                       "--requirepass", password, "--save", "", "--appendonly", "no",
                                       "--dir", work], stdout=subprocess.DEVNULL, start_new_session=True))
        env = dict(os.environ, PSTFIND_BROKER_URL=f"redis://127.0.0.1:{port}/0", PSTFIND_BROKER_PASSWORD=password,
                   PSTFIND_PARTS=parts_dir, PSTFIND_BIN=pstfind, PYTHONDONTWRITEBYTECODE="1")
        time.sleep(0.5)
        log = open(os.path.join(work, "worker.log"), "wb")
        procs.append(subprocess.Popen([PYTHON, os.path.join(CLUSTER, "pstfind-worker"), "--evidence",
                                       os.path.dirname(image), "-c", "1", "-n", "bench@%h"],
                                      env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
        dispatch = [PYTHON, os.path.join(CLUSTER, "pstfind-dispatch"), "--part-size", str(part), image]
        # Warm: the page cache, the worker's start-up, Python's imports.
        _, want = timed([pstfind, image])
        _, got = timed(dispatch, env)
        if got != want:
            sys.exit("the dispatcher's output differs from pstfind's")
        whole = [timed([pstfind, image])[0] for _ in range(args.runs)]
        cut = [timed(dispatch, env)[0] for _ in range(args.runs)]
        start = [timed([PYTHON, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import pstfind_cluster.dispatch",
                        CLUSTER])[0] for _ in range(args.runs)]
        parts = [timed([pstfind, "--range", f"{s}-{s + part}", image])[0] for s in range(0, size, part)]
        print(f"image {image}: {size} bytes, {len(want.splitlines())} hits; {args.runs} runs each, medians")
        print(f"  pstfind IMAGE:                         {statistics.median(whole):7.3f} s")
        print(f"  dispatcher, {len(parts)} parts, one worker -c 1: {statistics.median(cut):7.3f} s")
        print(f"    of which the dispatcher's imports:   {statistics.median(start):7.3f} s")
        print(f"    the {len(parts)} parts run one by one by hand:  {sum(parts):7.3f} s")
        log.flush()
        with open(os.path.join(work, "worker.log")) as f:
            tasks = [float(m.group(1)) for m in re.finditer(r"succeeded in ([0-9.]+)s", f.read())]
        print(f"    a part's task on the worker:         {statistics.median(tasks):7.3f} s (median of {len(tasks)})")
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
