#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico (default res/windows/icon.ico).

A dark rounded tile in the page's ink colour with a lime command prompt (a chevron and a cursor bar)
in its accent colour. Every size is drawn from the shapes, not scaled from a larger picture, and
kept as a PNG inside the .ico. Only the standard library: the output is the same on every machine.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

INK = (0x17, 0x25, 0x1F)
ACCENT = (0xC8, 0xEF, 0x76)
SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4  # per axis, for smooth edges


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def rounded_box_distance(px, py, cx, cy, half_w, half_h, radius):
    qx = abs(px - cx) - half_w + radius
    qy = abs(py - cy) - half_h + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def shade(x, y, size):
    """Colour and coverage at a point in unit coordinates (0..1 across the icon)."""
    # Small sizes get a tile that fills more of the square and a bolder glyph, so they stay legible.
    margin = 0.03 if size <= 32 else 0.06
    if rounded_box_distance(x, y, 0.5, 0.5, 0.5 - margin, 0.5 - margin, 0.2) > 0:
        return None
    stroke = 0.085 if size > 32 else 0.11
    chevron = min(segment_distance(x, y, 0.27, 0.30, 0.50, 0.50),
                  segment_distance(x, y, 0.50, 0.50, 0.27, 0.70))
    cursor = rounded_box_distance(x, y, 0.66, 0.68, 0.12, stroke / 2, stroke / 2)
    if chevron <= stroke / 2 or cursor <= 0:
        return ACCENT
    return INK


def render(size):
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            r = g = b = covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = shade((px * SAMPLES + sx + 0.5) * step, (py * SAMPLES + sy + 0.5) * step, size)
                    if colour is not None:
                        covered += 1
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
            if covered:
                row += bytes((r // covered, g // covered, b // covered,
                              round(255 * covered / SAMPLES ** 2)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dimension = 0 if size >= 256 else size  # 0 means 256
        out += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "res/windows/icon.ico"
    target.write_bytes(ico([(size, render(size)) for size in SIZES]))
    print(f"{target}: {target.stat().st_size} bytes")


if __name__ == "__main__":
    main()
