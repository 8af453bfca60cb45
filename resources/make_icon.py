#!/usr/bin/env python3
"""Draw the video_hid application icon (standard library only).

Writes video_hid.png (256 x 256 RGBA) and video_hid.ico (the same PNG
wrapped in a single-image ICO) next to this script.  Output is
deterministic: the same bytes on every run.
"""
import os
import struct
import zlib

SIZE = 256
SS = 4  # supersampling: SS x SS samples per pixel

BEZEL = (58, 66, 82)
SCREEN = (22, 27, 36)
PLAY = (236, 240, 246)
BLACK = (0, 0, 0)
YELLOW, WHITE = (255, 255, 0), (255, 255, 255)
BLUE, CYAN, GREEN = (0, 0, 255), (0, 255, 255), (0, 255, 0)
STRIP = [[YELLOW, WHITE, YELLOW, WHITE], [BLUE, CYAN, BLUE, GREEN]]


def in_rrect(x, y, x0, y0, x1, y1, r):
    """True if (x, y) lies in the rounded rectangle [x0, x1] x [y0, y1]."""
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, pts):
    (ax, ay), (bx, by), (cx, cy) = pts
    d1 = (x - bx) * (ay - by) - (ax - bx) * (y - by)
    d2 = (x - cx) * (by - cy) - (bx - cx) * (y - cy)
    d3 = (x - ax) * (cy - ay) - (cx - ax) * (y - ay)
    return (d1 >= 0 and d2 >= 0 and d3 >= 0) or (d1 <= 0 and d2 <= 0 and d3 <= 0)


# Geometry (in pixel units of the 256 x 256 canvas).
PLAY_TRI = [(104, 50), (104, 134), (176, 92)]
STRIP_BOX = (34, 160, 222, 222)   # black band holding the 2 x 4 grid
GAP = 5


def sample(x, y):
    """Colour at point (x, y) as (r, g, b, a) with a in {0, 1}."""
    if not in_rrect(x, y, 8, 8, 248, 248, 40):
        return None
    if not in_rrect(x, y, 20, 20, 236, 236, 30):
        return BEZEL
    sx0, sy0, sx1, sy1 = STRIP_BOX
    if in_rrect(x, y, sx0, sy0, sx1, sy1, 8):
        cw = (sx1 - sx0 - GAP) / 4
        ch = (sy1 - sy0 - GAP) / 2
        col = int((x - sx0 - GAP) // cw)
        row = int((y - sy0 - GAP) // ch)
        if 0 <= col < 4 and 0 <= row < 2:
            lx = x - sx0 - GAP - col * cw
            ly = y - sy0 - GAP - row * ch
            if lx <= cw - GAP and ly <= ch - GAP:
                return STRIP[row][col]
        return BLACK
    if in_triangle(x, y, PLAY_TRI):
        return PLAY
    return SCREEN


def render():
    rows = []
    n = SS * SS
    for py in range(SIZE):
        row = bytearray([0])  # PNG filter type 0 (None)
        for px in range(SIZE):
            r = g = b = a = 0
            for j in range(SS):
                for i in range(SS):
                    c = sample(px + (i + 0.5) / SS, py + (j + 0.5) / SS)
                    if c is not None:
                        r += c[0]; g += c[1]; b += c[2]; a += 1
            if a:  # un-premultiply: average colour of covered samples
                row += bytes((round(r / a), round(g / a), round(b / a),
                              round(255 * a / n)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def png_bytes(raw):
    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(png):
    header = struct.pack("<HHH", 0, 1, 1)  # reserved, type 1 = icon, count 1
    # width 0 / height 0 mean 256; no palette; 1 plane; 32 bpp; size; offset
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png), 6 + 16)
    return header + entry + png


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    png = png_bytes(render())
    with open(os.path.join(here, "video_hid.png"), "wb") as f:
        f.write(png)
    with open(os.path.join(here, "video_hid.ico"), "wb") as f:
        f.write(ico_bytes(png))


if __name__ == "__main__":
    main()
