#!/usr/bin/env python3
"""blorbinfo over collections made to hurt: time and peak memory of each mode.

    bench/hostile_inputs.py BLORBINFO [WORKDIR]

Builds four collections in WORKDIR (a fresh temporary folder by default,
removed afterwards):
  nesting   a metadata record whose <story> holds 20,000 nested elements
  sparse    a 3.9 GiB sparse file whose annotation ("ANNO") claims almost all
            of it (no disk space taken: the bytes are a hole)
  index     an index of 1,000,000 entries (pictures 1 to 1,000,000, all in
            one small PNG chunk)
  record    a metadata record of 50 MB (many stories, each with its fields),
            and one of 15 MiB, which the readers' limit lets in
and runs blorbinfo on each in the modes -A, --metadata, --json, --check and
--json --check, printing wall time, peak resident memory (the child's
ru_maxrss) and the bytes written to standard output (counted, not kept).

Each run may use at most 4 GiB of address space (RLIMIT_AS).
Goals: every run under 1 s and 256 MB; --json output at most 4 times the
collection's stored bytes (for the sparse file: the bytes it holds besides
the hole, since a hole is no data the tool should echo).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

MODES = [["-A"], ["--metadata"], ["--json"], ["--check"], ["--json", "--check"]]
TIME_GOAL = 1.0
MEMORY_GOAL = 256 * 1024 * 1024
JSON_FACTOR = 4
# Each run gets at most this much address space, so that a tool far off the
# goals fails its allocations ("cannot allocate memory") instead of taking
# the machine's memory; a run that reaches it shows a peak near it.
ADDRESS_LIMIT = 4 << 30


def chunk(kind, data):
    pad = b"\0" if len(data) % 2 else b""
    return kind + struct.pack(">I", len(data)) + data + pad


def form(chunks):
    body = b"IFRS" + b"".join(chunks)
    return b"FORM" + struct.pack(">I", len(body)) + body


def index(entries):
    """An RIdx chunk for (usage, number, chunk-offset-in-file) entries."""
    data = struct.pack(">I", len(entries))
    data += b"".join(u + struct.pack(">II", n, off) for u, n, off in entries)
    return chunk(b"RIdx", data)


ZCODE = bytes([5]) + bytes(511)  # a version 5 Z-code header, the rest zero
NS = b'xmlns="http://babel.ifarchive.org/protocol/iFiction/"'


def story_collection(extra_chunks):
    """A collection with an index naming one Z-code story, then extras.  The
    index is 12 + 4 + 12 bytes at offset 12; the story chunk follows it."""
    ridx_len = 8 + 4 + 12
    story_at = 12 + ridx_len
    return form([index([(b"Exec", 0, story_at)]), chunk(b"ZCOD", ZCODE)] + extra_chunks)


def make_nesting(path, depth=20000):
    record = (b'<?xml version="1.0" encoding="UTF-8"?>\n<ifindex version="1.0" ' + NS
              + b"><story><bibliographic><title>Deep</title></bibliographic>"
              + b"<x>" * depth + b"</x>" * depth + b"</story></ifindex>\n")
    with open(path, "wb") as f:
        f.write(story_collection([chunk(b"IFmd", record)]))


def make_sparse(path, size=int(3.9 * 2**30) & ~1):
    head = story_collection([])
    length = size - len(head) - 8
    length &= ~1
    body_len = len(head) - 8 + 8 + length
    with open(path, "wb") as f:
        f.write(b"FORM" + struct.pack(">I", body_len) + head[8:])
        f.write(b"ANNO" + struct.pack(">I", length))
        f.truncate(len(head) + 8 + length)


def make_index(path, count=1_000_000):
    ridx_len = 8 + 4 + 12 * count
    pic_at = 12 + ridx_len
    png = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">II", 1, 1) + bytes(5) + bytes(4)
    entries = [(b"Pict", n, pic_at) for n in range(1, count + 1)]
    with open(path, "wb") as f:
        f.write(form([index(entries), chunk(b"PNG ", png)]))


def make_record(path, size=50 * 10**6):
    one = (b"<story><identification><ifid>ZCODE-1-000000-0000</ifid><format>zcode</format>"
           b"</identification><bibliographic><title>A story among many</title>"
           b"<author>Someone</author><description>Words words words words words.</description>"
           b"</bibliographic></story>\n")
    head = b'<?xml version="1.0" encoding="UTF-8"?>\n<ifindex version="1.0" ' + NS + b">\n"
    tail = b"</ifindex>\n"
    record = head + one * ((size - len(head) - len(tail)) // len(one)) + tail
    with open(path, "wb") as f:
        f.write(story_collection([chunk(b"IFmd", record)]))


def measure(tool, args, path):
    """Runs one mode in a helper process of its own so that ru_maxrss of its
    children is this run's peak alone."""
    code = ("import resource, subprocess, sys, time\n"
            "limit = %d\n"
            "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
            "start = time.monotonic()\n"
            "p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
            "n = 0\n"
            "while True:\n"
            "    b = p.stdout.read(1 << 20)\n"
            "    if not b: break\n"
            "    n += len(b)\n"
            "s = p.wait()\n"
            "t = time.monotonic() - start\n"
            "print(t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024, n, s)\n")
    out = subprocess.run([sys.executable, "-c", code % ADDRESS_LIMIT, tool] + args + [path],
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]), int(out[2]), int(out[3])


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    tool = os.path.realpath(sys.argv[1])
    work = sys.argv[2] if len(sys.argv) == 3 else tempfile.mkdtemp(prefix="blorbmap-hostile-")
    os.makedirs(work, exist_ok=True)
    inputs = [
        ("nesting of 20,000 levels", "nesting.blb", make_nesting),
        ("3.9 GiB sparse text chunk", "sparse.blb", make_sparse),
        ("1,000,000-entry index", "index.blb", make_index),
        ("50 MB metadata record", "record.blb", make_record),
        ("15 MiB metadata record", "record15.blb", lambda path: make_record(path, 15 * 2**20)),
    ]
    missed = 0
    try:
        print("%-27s %-17s %8s %10s %14s %6s  %s" % ("input", "mode", "seconds", "peak MB", "output bytes",
                                                    "status", "goals"))
        for title, name, make in inputs:
            path = os.path.join(work, name)
            make(path)
            st = os.stat(path)
            stored = st.st_blocks * 512 if name == "sparse.blb" else st.st_size
            for args in MODES:
                seconds, peak, out, status = measure(tool, args, path)
                notes = []
                if seconds >= TIME_GOAL:
                    notes.append("time missed")
                if peak >= MEMORY_GOAL:
                    notes.append("memory missed")
                if "--json" in args and out > JSON_FACTOR * max(stored, 4096):
                    notes.append("output missed")
                missed += len(notes)
                print("%-27s %-17s %8.3f %10.1f %14d %6d  %s" % (title, " ".join(args), seconds, peak / 2**20,
                                                                 out, status, ", ".join(notes) or "met"))
            if name == "sparse.blb":
                os.unlink(path)
        print("goals: every run under %.0f s and %d MB, --json output at most %d times the stored bytes: %s"
              % (TIME_GOAL, MEMORY_GOAL // 2**20, JSON_FACTOR,
                 "all met" if missed == 0 else "%d missed" % missed))
    finally:
        if len(sys.argv) == 2:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
