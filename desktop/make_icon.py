#!/usr/bin/env python3
"""Draws the application icon: a WiFi signal over a blue rounded square.

Writes quarn-hotspot.svg and quarn-hotspot-256.png beside this script from
one geometry, so the two never drift apart. Standard library only; the PNG
is anti-aliased by sampling each pixel on a 4x4 grid.

usage: desktop/make_icon.py
"""
import math
import os
import struct
import zlib

SIZE = 256
CORNER = 44  # background corner radius
TOP, BOTTOM = (0x2E, 0x86, 0xDE), (0x15, 0x4A, 0x94)  # background gradient
WHITE = (0xFF, 0xFF, 0xFF)
CX, CY = 128, 196  # centre of the signal's arcs
DOT = 17  # radius of the dot at the centre
ARCS = (52, 88, 124)  # radii of the arcs' centre lines
STROKE = 20  # arc width; the ends are round
SPREAD = math.radians(45)  # each arc spans this much either side of upright

HERE = os.path.dirname(os.path.abspath(__file__))


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def in_background(x, y):
    # Distance to the inner square whose rounding gives the corners.
    dx = max(CORNER - x, 0, x - (SIZE - CORNER))
    dy = max(CORNER - y, 0, y - (SIZE - CORNER))
    return dx * dx + dy * dy <= CORNER * CORNER


def in_signal(x, y):
    dx, dy = x - CX, y - CY
    dist = math.hypot(dx, dy)
    if dist <= DOT:
        return True
    angle = math.atan2(dx, -dy)  # 0 straight up, positive to the right
    for r in ARCS:
        if abs(angle) <= SPREAD:
            if abs(dist - r) <= STROKE / 2:
                return True
        else:  # beyond the arc's span only its round cap counts
            side = math.copysign(SPREAD, angle)
            ex, ey = CX + r * math.sin(side), CY - r * math.cos(side)
            if math.hypot(x - ex, y - ey) <= STROKE / 2:
                return True
    return False


def render_png():
    grid = [(i + 0.5) / 4 for i in range(4)]
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        back = mix(TOP, BOTTOM, py / (SIZE - 1))
        for px in range(SIZE):
            cover = white = 0
            for sy in grid:
                for sx in grid:
                    x, y = px + sx, py + sy
                    if in_background(x, y):
                        cover += 1
                        white += in_signal(x, y)
            if cover == 0:
                row += bytes(4)
                continue
            rgb = mix(back, WHITE, white / cover)
            row += bytes(rgb) + bytes([round(255 * cover / 16)])
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def render_svg():
    hexa = "#{:02x}{:02x}{:02x}".format
    arcs = []
    for r in ARCS:
        x0, x1 = CX - r * math.sin(SPREAD), CX + r * math.sin(SPREAD)
        y = CY - r * math.cos(SPREAD)
        arcs.append(f'    <path d="M {x0:.2f} {y:.2f} A {r} {r} 0 0 1 {x1:.2f} {y:.2f}"/>')
    return "\n".join([
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}"'
        f' viewBox="0 0 {SIZE} {SIZE}">',
        '  <defs>',
        '    <linearGradient id="back" x1="0" y1="0" x2="0" y2="1">',
        f'      <stop offset="0" stop-color="{hexa(*TOP)}"/>',
        f'      <stop offset="1" stop-color="{hexa(*BOTTOM)}"/>',
        '    </linearGradient>',
        '  </defs>',
        f'  <rect width="{SIZE}" height="{SIZE}" rx="{CORNER}" fill="url(#back)"/>',
        f'  <g fill="none" stroke="#ffffff" stroke-width="{STROKE}" stroke-linecap="round">',
        *arcs,
        '  </g>',
        f'  <circle cx="{CX}" cy="{CY}" r="{DOT}" fill="#ffffff"/>',
        '</svg>',
        '',
    ])


if __name__ == "__main__":
    with open(os.path.join(HERE, "quarn-hotspot.svg"), "w") as f:
        f.write(render_svg())
    with open(os.path.join(HERE, "quarn-hotspot-256.png"), "wb") as f:
        f.write(render_png())
