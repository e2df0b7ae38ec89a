#!/usr/bin/python3
"""Draws the application icon at every size the bundle needs and writes
config/icons/: 32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico.

The mark is a blue-violet ring with a mint dot on the dark page colour, drawn
with 4x4 supersampling so the small sizes stay smooth. Standard library only.
"""
import math
import os
import struct
import sys
import zlib

BACKGROUND = (0x08, 0x0B, 0x15)
RING = (0x71, 0x83, 0xD1)
DOT = (0x65, 0xDB, 0xB3)


def coverage_rounded_square(x, y, size, radius):
    # distance test against a square with rounded corners
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def pixel(x, y, size):
    """Straight (non-premultiplied) RGBA of one sample point."""
    if not coverage_rounded_square(x, y, size, size * 0.22):
        return (0, 0, 0, 0)
    c = size / 2.0
    r = math.hypot(x - c, y - c)
    outer, inner = size * 0.30, size * 0.19
    if inner <= r <= outer:
        return RING + (255,)
    dot_c = (c + size * 0.27, c - size * 0.27)
    if math.hypot(x - dot_c[0], y - dot_c[1]) <= size * 0.07:
        return DOT + (255,)
    return BACKGROUND + (255,)


def render(size):
    rows = []
    n = 4
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    p = pixel(px + (sx + 0.5) / n, py + (sy + 0.5) / n, size)
                    a = p[3]
                    acc[0] += p[0] * a
                    acc[1] += p[1] * a
                    acc[2] += p[2] * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3]:
                rgb = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(alpha)])
        rows.append(bytes(row))
    return rows


def png(size):
    rows = render(size)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory = b""
    blobs = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return header + directory + blobs


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "config", "icons")
    os.makedirs(out, exist_ok=True)
    p32, p128, p256 = png(32), png(128), png(256)
    files = {
        "32x32.png": p32,
        "128x128.png": p128,
        "128x128@2x.png": p256,
        "icon.icns": icns([(b"ic07", p128), (b"ic08", p256)]),
        "icon.ico": ico([(32, p32), (128, p128), (256, p256)]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
