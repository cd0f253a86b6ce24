#!/usr/bin/env python3
"""scripts/screenshots refuses a screenshot of a single colour: it exits non-zero naming the
picture and writes no picture at all; painted screenshots become the README's pictures.

Usage: screenshots_test.py <scripts/screenshots>"""
import contextlib
import importlib.machinery
import io
import os
import sys
import tempfile
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell", "tests", "system"))
import harness  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402

# The script has no .py ending, so it is loaded by hand as a module of its own.
screenshots = types.ModuleType("screenshots")
screenshots.__file__ = os.path.abspath(sys.argv[1])
importlib.machinery.SourceFileLoader("screenshots", sys.argv[1]).exec_module(screenshots)
check = harness.Checks()
SIZE = (1280, 800)


def background(colour):
    return Image.new("RGB", SIZE, colour)


def with_noise(colour, spread):
    """One colour the compositor rounded differently here and there."""
    shot = background(colour)
    for x in range(0, SIZE[0], 7):
        shot.putpixel((x, (x * 13) % SIZE[1]), tuple(min(255, c + spread) for c in colour))
    return shot


def painted(colour="#f7f5f0"):
    """A screen with a navigation, a heading and a button on its background."""
    shot = background(colour)
    draw = ImageDraw.Draw(shot)
    draw.rectangle((0, 0, 200, SIZE[1]), fill="#efece5")
    draw.text((240, 40), "Nova conciliação", fill="#14201a")
    draw.rectangle((240, 120, 400, 160), fill="#1f5c3d")
    return shot


# (case, screenshot, refused)
CASES = [
    ("a white window", background("white"), True),
    ("the page's background alone", background("#f7f5f0"), True),
    ("a black window", background("black"), True),
    ("a background with the compositor's rounding", with_noise((247, 245, 240), screenshots.PLAIN_SPREAD), True),
    ("a painted screen", painted(), False),
    ("a dark card on the background", with_noise((247, 245, 240), 200), False),
]
for case, shot, want in CASES:
    check.equal(screenshots.plain(shot), want, f"{case}: {'refused' if want else 'taken'}")


def with_rows(shot, answer=False, button=False, low=False):
    """The screen with, under its content, the frame's answer line (a shade darker, under its
    border), a button in it, or a card reaching low on the page."""
    draw = ImageDraw.Draw(shot)
    if low:
        draw.rectangle((240, 200, 1100, 600), outline="#e4e0d6", fill="white")
    if answer:
        draw.rectangle((201, 760, SIZE[0], SIZE[1]), fill="#f3f1ec")
        draw.line((201, 760, SIZE[0], 760), fill="#e4e0d6")
    if button:
        draw.rectangle((240, 770, 400, 795), fill="#1f5c3d")
    return shot


MARGIN = round(SIZE[1] * 0.04)
# (case, screenshot, the height it is trimmed to)
TRIMS = [
    ("content in the window's top half: half the window", painted(), SIZE[1] // 2),
    ("content lower down: a margin below it", with_rows(painted(), low=True), 601 + MARGIN),
    ("an empty answer line under the content is empty page", with_rows(painted(), answer=True), SIZE[1] // 2),
    ("and so under a card low on the page", with_rows(painted(), answer=True, low=True), 601 + MARGIN),
    ("a button in the bottom row keeps the whole window", with_rows(painted(), answer=True, button=True), SIZE[1]),
    ("a screen of one colour is kept whole", background("white"), SIZE[1]),
]
for case, shot, want in TRIMS:
    check.equal(screenshots.trimmed(shot).size, (SIZE[0], want), f"trimming {case}")


def make(root, blank):
    """The artifacts of the flows, one screenshot per picture, those named in `blank` of one colour;
    the script's folders pointed at them."""
    artifacts = os.path.join(root, "artifacts")
    for flow, shot, picture in screenshots.PICTURES:
        os.makedirs(os.path.join(artifacts, flow), exist_ok=True)
        image = background("white") if picture in blank else painted()
        image.save(os.path.join(artifacts, flow, f"{shot}.png"))
    screenshots.ARTIFACTS = artifacts
    screenshots.IMAGES = os.path.join(root, "images")
    screenshots.HERE = root


def run():
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        code = screenshots.main(["--from-artifacts"])
    return code, err.getvalue()


names = [picture for _, _, picture in screenshots.PICTURES]
# (case, pictures whose screenshot is blank)
RUNS = [
    ("every screenshot painted", []),
    ("the sign-in taken before its first paint", ["01-sign-in.png"]),
    ("the first and the last blank", [names[0], names[-1]]),
]
for case, blank in RUNS:
    with tempfile.TemporaryDirectory() as root:
        make(root, blank)
        code, err = run()
        written = sorted(os.listdir(screenshots.IMAGES)) if os.path.isdir(screenshots.IMAGES) else []
        if blank:
            check.equal(code, 1, f"{case}: the script fails")
            check.equal([n for n in names if n in err], blank, f"{case}: it names each blank picture")
            check.equal(written, [], f"{case}: no picture is written")
        else:
            check.equal(code, 0, f"{case}: the script succeeds")
            check.equal(written, sorted(names), f"{case}: every picture is written")

check.finish()
