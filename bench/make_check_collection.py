#!/usr/bin/env python3
"""Writes a well-formed collection of many chunks for the --check benchmark.

  make_check_collection.py many PATH COUNT
      COUNT small chunks: the index naming COUNT - 2 PNG pictures of 34
      bytes (signature and header) and a Glulx story.
"""
import struct
import sys

IFID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"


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
    if len(sys.argv) == 4 and sys.argv[1] == "many":
        many(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)
