#!/usr/bin/env python3
"""Writes a collection for the --check benchmark.

  make_check_collection.py sparse PATH
      15 chunks over 3.75 GiB: the index, a 64 KiB Glulx story carrying a
      UUID marker, its metadata record, a frontispiece and eleven PNG
      pictures of about 350 MiB each, whose bodies are holes (only their
      first 64 bytes are written), so the file takes little disk.
  make_check_collection.py many PATH COUNT
      COUNT small chunks: the index naming COUNT - 2 PNG pictures of 34
      bytes (signature and header) and a Glulx story.
"""
import struct
import sys

IFID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"
RECORD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<ifindex version="1.0" xmlns="http://babel.ifarchive.org/protocol/iFiction/">\n'
    "<story><identification><ifid>%s</ifid><format>glulx</format></identification>\n"
    "<bibliographic><title>Big</title><author>Bench</author></bibliographic>\n"
    "<cover><format>png</format><height>960</height><width>960</width></cover></story>\n"
    "</ifindex>\n" % IFID
).encode()


def png_head(width=960, height=960):
    ihdr = struct.pack(">II", width, height) + bytes([8, 2, 0, 0, 0])
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr + b"\0\0\0\0"


def glulx(size):
    story = bytearray(size)
    story[0:4] = b"Glul"
    story[4:8] = struct.pack(">I", 0x00030102)
    marker = ("UUID://%s//" % IFID).encode()
    story[1000:1000 + len(marker)] = marker
    return bytes(story)


def chunk_header(kind, length):
    return kind + struct.pack(">I", length)


def write(path, pieces, total):
    """pieces: (offset, bytes); total: the file size (the rest are holes)."""
    with open(path, "wb") as out:
        for at, data in pieces:
            out.seek(at)
            out.write(data)
        out.truncate(total)


def sparse(path):
    total = 3 * 2**30 + 3 * 2**28  # 3.75 GiB
    story = glulx(64 * 1024)
    count = 11
    index_len = 4 + 12 * (count + 1)
    pos = 12 + 8 + index_len
    layout = []  # (kind, offset, data or length)
    layout.append((b"GLUL", pos, story))
    pos += 8 + len(story)
    layout.append((b"IFmd", pos, RECORD))
    pos += 8 + len(RECORD) + (len(RECORD) & 1)
    layout.append((b"Fspc", pos, struct.pack(">I", 1)))
    pos += 12
    left = total - pos
    each = (left // count - 8) & ~1
    for i in range(count):
        length = each if i < count - 1 else total - pos - 8
        layout.append((b"PNG ", pos, length))
        pos += 8 + length
    assert pos == total, (pos, total)
    entries = [(b"Exec", 0, layout[0][1])]
    entries += [(b"Pict", i + 1, at) for i, (kind, at, _) in enumerate(layout[3:])]
    index = struct.pack(">I", len(entries)) + b"".join(u + struct.pack(">II", n, at) for u, n, at in entries)
    pieces = [(0, b"FORM" + struct.pack(">I", total - 8) + b"IFRS" + chunk_header(b"RIdx", len(index)) + index)]
    for kind, at, data in layout:
        if isinstance(data, bytes):
            pieces.append((at, chunk_header(kind, len(data)) + data))
        else:
            pieces.append((at, chunk_header(kind, data) + png_head()))
    write(path, pieces, total)


def many(path, count):
    pictures = count - 2  # the index and the story are chunks too
    story = glulx(4096)
    index_len = 4 + 12 * (pictures + 1)
    body = bytearray()
    starts = []
    pos = 12 + 8 + index_len
    pic = png_head(200, 150) + b"\0"  # 34 bytes: even, so no pad byte
    for i in range(pictures):
        starts.append(pos)
        body += chunk_header(b"PNG ", len(pic)) + pic
        pos += 8 + len(pic)
    exec_at = pos
    body += chunk_header(b"GLUL", len(story)) + story
    pos += 8 + len(story)
    entries = [(b"Pict", i + 1, at) for i, at in enumerate(starts)] + [(b"Exec", 0, exec_at)]
    index = struct.pack(">I", len(entries)) + b"".join(u + struct.pack(">II", n, at) for u, n, at in entries)
    head = b"FORM" + struct.pack(">I", pos - 8) + b"IFRS" + chunk_header(b"RIdx", len(index)) + index
    with open(path, "wb") as out:
        out.write(head + bytes(body))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "sparse":
        sparse(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "many":
        many(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)
