#!/usr/bin/env python3
"""Draws the demo gallery's pictures as PPM and converts them with
ImageMagick's convert (apt-get install imagemagick). Run it in this
directory; the results are committed, so the demo itself does not need it."""

import math
import os
import random
import subprocess
import tempfile


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def lake(x, y, w, h):
    horizon = h * 0.62
    ridge = h * (0.38 + 0.10 * math.sin(x / w * 7.0) + 0.05 * math.sin(x / w * 19.0))
    sun = math.hypot(x - w * 0.72, y - h * 0.25)
    if y < horizon:
        if sun < h * 0.09:
            return (255, 236, 170)
        if y > ridge:
            return mix((60, 84, 110), (36, 52, 70), (y - ridge) / (horizon - ridge + 1))
        return mix((120, 170, 230), (250, 205, 160), y / horizon)
    depth = (y - horizon) / (h - horizon)
    ripple = 10 * math.sin(y * 0.9 + x * 0.05)
    base = mix((70, 120, 170), (20, 50, 90), depth)
    return tuple(max(0, min(255, int(c + ripple))) for c in base)


def dunes(x, y, w, h):
    crest1 = h * (0.45 + 0.08 * math.sin(x / w * 5.0 + 1.0))
    crest2 = h * (0.65 + 0.07 * math.sin(x / w * 8.0 + 2.5))
    if y < crest1:
        return mix((255, 190, 120), (250, 240, 200), y / crest1)
    if y < crest2:
        return mix((225, 150, 80), (190, 110, 50), (y - crest1) / (crest2 - crest1 + 1))
    return mix((240, 170, 90), (170, 95, 40), (y - crest2) / (h - crest2 + 1))


TREES = [(random.Random(7).uniform(0, 1), random.Random(i).uniform(0.55, 0.8)) for i in range(14)]


def forest(x, y, w, h):
    hill = h * (0.55 + 0.06 * math.sin(x / w * 4.0))
    for i, (tx, ty) in enumerate(TREES):
        cx = w * ((tx + i * 0.071) % 1.0)
        top = h * (ty - 0.25)
        bottom = h * ty
        half = (y - top) / (bottom - top) * w * 0.05 if bottom > top else 0
        if top <= y <= bottom and abs(x - cx) <= half:
            return mix((30, 110, 50), (15, 70, 30), (y - top) / (bottom - top))
    if y < hill:
        return mix((170, 215, 245), (225, 240, 250), y / hill)
    return mix((90, 160, 70), (50, 110, 40), (y - hill) / (h - hill))


STARS = [(random.Random(100 + i).random(), random.Random(200 + i).random() * 0.7) for i in range(40)]


def night(x, y, w, h):
    moon = math.hypot(x - w * 0.25, y - h * 0.3)
    if moon < h * 0.12 and math.hypot(x - w * 0.25 - h * 0.05, y - h * 0.28) > h * 0.1:
        return (250, 245, 210)
    for sx, sy in STARS:
        if abs(x - sx * w) < 1.2 and abs(y - sy * h) < 1.2:
            return (255, 255, 255)
    roofline = h * (0.78 - 0.12 * (int(x / (w / 9)) % 3 == 1) - 0.06 * (int(x / (w / 9)) % 4 == 0))
    if y > roofline:
        lit = (int(x) % 14 < 5) and (int(y) % 12 < 5) and ((int(x) // 14 + int(y) // 12) % 3 == 0)
        return (240, 210, 120) if lit else (20, 22, 35)
    return mix((10, 20, 60), (50, 60, 120), y / h)


def harbour(x, y, w, h):
    water = h * 0.6
    if y >= water:
        return mix((40, 90, 140), (20, 50, 80), (y - water) / (h - water))
    for i in range(4):
        left = w * (0.12 + i * 0.2)
        hull_top = water - h * 0.08
        if left <= x <= left + w * 0.12 and hull_top <= y < water:
            return [(200, 60, 50), (240, 240, 240), (60, 80, 160), (230, 180, 40)][i]
        if abs(x - (left + w * 0.06)) < 1.5 and water - h * 0.35 <= y < hull_top:
            return (90, 70, 50)
    return mix((150, 200, 240), (235, 225, 215), y / water)


PICTURES = [
    ("lake.jpg", 320, 213, lake, ["-quality", "85"]),
    ("dunes.jpg", 300, 200, dunes, ["-quality", "85"]),
    ("forest.png", 288, 192, forest, []),
    ("night.gif", 256, 176, night, ["-colors", "64"]),
    ("harbour.bmp", 200, 150, harbour, []),
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        for name, w, h, draw, options in PICTURES:
            ppm = os.path.join(tmp, name + ".ppm")
            with open(ppm, "wb") as f:
                f.write(b"P6 %d %d 255\n" % (w, h))
                f.write(bytes(c for y in range(h) for x in range(w) for c in draw(x, y, w, h)))
            out = os.path.join(here, name)
            target = ("BMP3:" + out) if name.endswith(".bmp") else out
            subprocess.run(["/usr/bin/convert", ppm, "-strip"] + options + [target], check=True)
            print("%s %dx%d %d bytes" % (name, w, h, os.path.getsize(out)))


if __name__ == "__main__":
    main()
