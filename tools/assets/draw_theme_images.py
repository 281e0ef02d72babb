#!/usr/bin/python3
"""Draws the theme images under resources/Themes/ (run from anywhere; rewrites them).

Plain shapes and gradients only, written with the standard library (zlib): the
backgrounds at the window's 392 x 488 pixels, the window controls at 50 x 40, icons,
logos and the underline at the sizes the screens lay out. Opaque images are RGB,
the rest RGBA with soft edges.
"""
import math
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "Themes")
W, H = 392, 488


def write_png(path, width, height, pixel, alpha):
    channels = 4 if alpha else 3
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            p = pixel(x, y)
            rows.extend(bytes(max(0, min(255, int(round(c)))) for c in p[:channels]))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def coverage(distance):
    """Alpha of a pixel whose centre lies `distance` inside (>0) or outside a shape edge."""
    return max(0.0, min(1.0, distance + 0.5))


def vertical(top, bottom):
    return lambda x, y: tuple(t + (b - t) * y / (H - 1) for t, b in zip(top, bottom))


def splash(x, y):
    base = vertical((24, 24, 28), (10, 10, 12))(x, y)
    glow = max(0.0, 1.0 - math.hypot(x - W / 2, y - H * 0.42) / 170.0)
    return tuple(c + (209 - c) * glow * 0.5 * (i == 0) + 40 * glow * (i != 0) for i, c in enumerate(base))


def disc(size, colour, ring=None):
    r = size / 2 - 1
    def pixel(x, y):
        d = math.hypot(x + 0.5 - size / 2, y + 0.5 - size / 2)
        a = coverage(r - d)
        if ring is not None:
            a *= 1.0 - coverage(r - ring - d)
        return (*colour, 255 * a)
    return pixel


def logo(width, height, colour):
    # A rounded bar with a notch: a stand-in word mark.
    def pixel(x, y):
        cx, cy = x + 0.5, y + 0.5
        rx, ry = width / 2 - 2, height / 2 - 2
        dx = max(abs(cx - width / 2) - (rx - ry), 0)
        d = ry - math.hypot(dx, cy - height / 2)
        notch = coverage(abs(cx - width * 0.3) - height * 0.12)
        return (*colour, 255 * coverage(d) * notch)
    return pixel


def control(kind, state, dark):
    fill = {"Resting": 0, "Hover": 0x26, "Active": 0x40}[state]
    def pixel(x, y):
        cx, cy = x + 0.5 - 25, y + 0.5 - 20
        if kind == "Close":
            d = min(abs(cx - cy), abs(cx + cy)) / math.sqrt(2)
            inside = max(abs(cx), abs(cy)) < 6
            line = coverage(0.75 - d) if inside else 0.0
        else:
            line = coverage(0.75 - abs(cy)) if abs(cx) < 6 else 0.0
        ink = 40 if not dark else 230
        a = line + (1 - line) * fill / 255
        return (ink, ink, ink, 255 * a)
    return pixel


def checkbox(enabled):
    def pixel(x, y):
        edge = min(x + 0.5, y + 0.5, 16 - x - 0.5, 16 - y - 0.5)
        border = coverage(edge) * (1 - coverage(edge - 1.5))
        if enabled:
            tick = min(abs((x + 0.5 - 4) - (y + 0.5 - 8)) if x < 7 else 9, abs((x + 0.5 - 7) + (y + 0.5 - 11)) if x >= 6 else 9)
            mark = coverage(1.2 - tick / math.sqrt(2)) if 3 < x < 13 and 3 < y < 13 else 0
            return (209, 54, 57, 255 * max(coverage(edge), mark))
        return (120, 120, 120, 255 * border)
    return pixel


def folder(dark):
    ink = (230, 230, 230) if dark else (60, 60, 60)
    def pixel(x, y):
        body = 2 <= x <= 17 and 4 <= y <= 14
        tab = 2 <= x <= 8 and 2 <= y <= 4
        return (*ink, 255 if body or tab else 0)
    return pixel


def underline(colour):
    return lambda x, y: (*colour, 255 * (1 - abs(y - 1.5) / 2.5))


def main():
    d = os.path.join(ROOT, "default")
    m = os.path.join(ROOT, "manifest")
    os.makedirs(d, exist_ok=True)
    os.makedirs(m, exist_ok=True)
    write_png(os.path.join(d, "VellWhiteBackground.png"), W, H, vertical((250, 250, 250), (236, 236, 238)), False)
    write_png(os.path.join(d, "VellWhiteBackgroundSubtle.png"), W, H, vertical((242, 242, 244), (228, 228, 232)), False)
    write_png(os.path.join(d, "VellBlackBackground.png"), W, H, vertical((30, 30, 34), (12, 12, 14)), False)
    write_png(os.path.join(d, "SmallWindowApplication_Background.png"), W, H, vertical((40, 40, 44), (20, 20, 22)), False)
    write_png(os.path.join(d, "SplashScreen.png"), W, H, splash, False)
    write_png(os.path.join(d, "VellCrestLogo.png"), 64, 64, disc(64, (209, 54, 57), ring=6), True)
    write_png(os.path.join(d, "VellLogo.png"), 264, 64, logo(264, 64, (209, 54, 57)), True)
    write_png(os.path.join(d, "VellLogoSmall.png"), 96, 24, logo(96, 24, (209, 54, 57)), True)
    write_png(os.path.join(d, "TextUnderlineM.png"), 64, 4, underline((209, 54, 57)), True)
    write_png(os.path.join(d, "Checkbox.png"), 16, 16, checkbox(False), True)
    write_png(os.path.join(d, "Checkbox_Enabled.png"), 16, 16, checkbox(True), True)
    write_png(os.path.join(d, "FolderIcon.png"), 20, 16, folder(False), True)
    write_png(os.path.join(d, "FolderIconDark.png"), 20, 16, folder(True), True)
    for kind in ("Close", "Minimize"):
        for state in ("Active", "Hover", "Resting"):
            write_png(os.path.join(d, "AppControl_Win_%s_%s.png" % (kind, state)), 50, 40, control(kind, state, False), True)
    write_png(os.path.join(m, "install.png"), W, H, vertical((16, 28, 36), (6, 10, 14)), False)
    write_png(os.path.join(m, "install_muted.png"), W, H, vertical((12, 20, 26), (4, 8, 10)), False)
    write_png(os.path.join(m, "logo.png"), 264, 64, logo(264, 64, (89, 247, 255)), True)
    write_png(os.path.join(m, "TextUnderlineM.png"), 64, 4, underline((89, 247, 255)), True)


if __name__ == "__main__":
    main()
