#!/usr/bin/env python3
"""Draws the program's icon, a white "V" on a blue disc (the theme's seed
colour), and writes it as assets/varnu.ico with PNG images of 16 to 256
pixels. Only Python's standard library is used; the icon is kept in the
repository and made again only when its design changes.

usage: python3 scripts/make-icon.py [output.ico]"""

import math
import os
import struct
import sys
import zlib

BLUE = (0x21, 0x96, 0xF3)
SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4  # per axis, for smooth edges


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def pixel(u, v):
    """The colour and coverage at a point of the unit square."""
    if math.hypot(u - 0.5, v - 0.5) > 0.48:
        return None
    stroke = 0.075
    left = segment_distance(u, v, 0.30, 0.28, 0.50, 0.74)
    right = segment_distance(u, v, 0.70, 0.28, 0.50, 0.74)
    return (255, 255, 255) if min(left, right) <= stroke else BLUE


def image(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = pixel((x + (sx + 0.5) / SAMPLES) / size, (y + (sy + 0.5) / SAMPLES) / size)
                    if colour:
                        r, g, b, a = r + colour[0], g + colour[1], b + colour[2], a + 1
            if a:
                row += bytes((r // a, g // a, b // a, 255 * a // (SAMPLES * SAMPLES)))
            else:
                row += bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "assets", "varnu.ico")
    images = [image(size) for size in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(output, "wb") as icon:
        icon.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main()
