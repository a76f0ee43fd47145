#!/usr/bin/env python3
"""Draws the application's badge (a round green disc with a white refresh mark) with ImageMagick
and writes every size the program and the packages use. The PNGs are committed; run this again
only to change the artwork:

    scripts/make_icons.py

Needs ImageMagick's `convert`. Everything is drawn once at 1024 x 1024 and scaled down, so the
small sizes are anti-aliased from the large drawing.
"""
import math
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRIMARY = "#009966"
LIGHT = "#1fb884"   # top-left of the disc
DARK = "#007a52"    # bottom-right of the disc and its rim
SIZE = 1024
C = SIZE / 2


def pt(angle_deg, radius):
    a = math.radians(angle_deg)
    return C + radius * math.cos(a), C + radius * math.sin(a)


def arrow(start_deg, end_deg, radius, width, head_len, head_half):
    """One clockwise arc (screen angles, y down) ending in an arrow head, as MVG commands."""
    # The arc stops at the head's base; its round cap hides the seam inside the head.
    head_deg = math.degrees(head_len / radius)
    # The arc as a fine polyline: ImageMagick's own arc primitives fill their chord.
    end = end_deg - head_deg
    steps = 96
    points = " ".join("%.2f,%.2f" % pt(start_deg + (end - start_deg) * i / steps, radius)
                      for i in range(steps + 1))
    arc = ["-fill", "none", "-stroke", "white", "-strokewidth", f"{width:.2f}",
           "-draw", f"stroke-linecap round stroke-linejoin round polyline {points}"]
    # Head: base across the arc where the arc stops, tip on the circle, so it follows the turn.
    base_deg = end_deg - head_deg
    outer = pt(base_deg, radius + head_half)
    inner = pt(base_deg, radius - head_half)
    tip = pt(end_deg, radius)
    head = ["-fill", "white", "-stroke", "none", "-draw",
            "polygon " + " ".join(f"{x:.2f},{y:.2f}" for x, y in (outer, tip, inner))]
    return arc + head


def master(path):
    r = SIZE * 0.47
    mark_r = SIZE * 0.235
    width = SIZE * 0.085
    draw = []
    draw += arrow(200, 335, mark_r, width, SIZE * 0.13, SIZE * 0.105)
    draw += arrow(20, 155, mark_r, width, SIZE * 0.13, SIZE * 0.105)
    with tempfile.TemporaryDirectory() as tmp:
        disc = os.path.join(tmp, "disc.png")
        # Disc: a diagonal light-to-dark gradient, masked to a circle, with a darker rim.
        subprocess.run([
            "convert", "-size", f"{SIZE}x{SIZE}", "-define", "gradient:angle=135",
            f"gradient:{LIGHT}-{DARK}",
            "(", "-size", f"{SIZE}x{SIZE}", "xc:black", "-fill", "white", "-draw",
            f"circle {C},{C} {C},{C - r}", ")",
            "-alpha", "off", "-compose", "CopyOpacity", "-composite",
            "-fill", "none", "-stroke", DARK, "-strokewidth", str(SIZE * 0.018), "-draw",
            f"circle {C},{C} {C},{C - r + SIZE * 0.009}",
            disc], check=True)
        subprocess.run(["convert", disc, *draw, "-strip", path], check=True)


def scaled(src, size, out):
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run(["convert", src, "-filter", "Lanczos", "-resize", f"{size}x{size}",
                    "-strip", "-define", "png:color-type=6", "-define", "png:bit-depth=8",
                    "-define", "png:exclude-chunks=date,time", out], check=True)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        big = os.path.join(tmp, "badge.png")
        master(big)
        scaled(big, 44, os.path.join(ROOT, "assets", "tray_icon.png"))
        scaled(big, 256, os.path.join(ROOT, "assets", "window_icon.png"))
        scaled(big, 360, os.path.join(ROOT, "web", "public", "logo.png"))
        icons = os.path.join(ROOT, "bundle", "icons")
        scaled(big, 32, os.path.join(icons, "32x32.png"))
        scaled(big, 128, os.path.join(icons, "128x128.png"))
        scaled(big, 256, os.path.join(icons, "128x128@2x.png"))
        for s in (16, 24, 32, 48, 64, 128, 256, 512):
            scaled(big, s, os.path.join(icons, "hicolor", f"{s}x{s}", "apps", "tarnwick.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
