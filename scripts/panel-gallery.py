#!/usr/bin/env python3
"""The gallery of wrong settings: what pxpanel's corners and rows steps show
on a 64 x 32 panel that is wired or configured wrongly in the common ways,
beside what a right one shows, with the flag that mends each.

Every picture is the emulated wall's own snapshot (PXWALL_EMU_SNAPSHOT) of
pxpanel showing a step's still on a panel the emulator is told of through
PXWALL_EMU_WALL, so that a changed mapper or row scheme in the library changes
the gallery. For each case it checks that the wrong setting's pictures differ
from the right ones and that the mended setting's are the right ones.

  scripts/panel-gallery.py BUILD            checks, and that docs/gallery holds
                                          the pictures it makes (CI)
  scripts/panel-gallery.py BUILD --write    checks, and writes docs/gallery
"""
import concurrent.futures
import os
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GALLERY = os.path.join(ROOT, "docs", "gallery")
PAGE = os.path.join(ROOT, "docs", "gallery.md")
STEPS = ("corners", "rows")
# One 64 x 32 panel on the first output: pxwall's flags for it.
ONE_PANEL = ["--led-chain=1", "--led-parallel=1", "--led-pixel-mapper="]
PANEL = "rows=32,cols=64,chain=1,parallel=1"
# Each picture is this many times the panel's LEDs, with gaps between.
SCALE, GAP = 4, 8
# How long pxpanel shows a still: many refreshes even on a loaded machine.
SECONDS = "0.5"
# How far a committed picture's channels may be from one made now. A wrong
# setting may light rows in some refreshes and not in others, or never end
# a refresh as the emulator counts them, so that its snapshot holds a part
# of a refresh more or less from run to run; right pictures are exact.
TOLERANCE = 40


class Case:
    """A panel as it is (`wall`, PXWALL_EMU_WALL) driven with `wrong` flags,
    and the `mended` flags that make it show the right pictures."""

    def __init__(self, name, title, wall, wrong, mended, shows, right="one"):
        self.name, self.title, self.wall = name, title, wall
        self.wrong, self.mended, self.shows, self.right = wrong, mended, shows, right


MULTIPLEXING = [
    (1, "Stripe"), (2, "Checkered"), (3, "Spiral"), (4, "ZStripe"), (5, "ZnMirrorZStripe"),
    (6, "coreman"), (8, "ZStripeUneven"), (11, "InversedZStripe"), (12, "P10Outdoor1R1G1-1"),
    (13, "P10Outdoor1R1G1-2"), (14, "P10Outdoor1R1G1-3"), (17, "FlippedStripe"),
]

CASES = [
    Case("multiplexing-%d" % number, "A panel scanned as %s, taken for a plain one" % name,
         PANEL + ",multiplexing=" + name, [], ["--led-multiplexing=%d" % number],
         "the lines and the rows' colours in pieces, doubled and out of order")
    for number, name in MULTIPLEXING
] + [
    Case("plain-as-stripe", "A plain panel taken for a Stripe one", PANEL,
         ["--led-multiplexing=1"], [],
         "a quarter of the rows lit in each half, the bottom of the picture missing"),
    Case("row-addr-type-1", "A panel with AB shift-register row addressing taken for a direct one",
         PANEL + ",row_type=1", [], ["--led-row-addr-type=1"],
         "many rows lit at once, in bands of a few colours"),
    Case("row-addr-type-3", "A panel with ABC shift-register row addressing taken for a direct one",
         PANEL + ",row_type=3", [], ["--led-row-addr-type=3"],
         "many rows lit at once, in bands of a few colours"),
    Case("row-addr-type-4", "A panel with SM5266 row drivers taken for a direct one",
         PANEL + ",row_type=4", [], ["--led-row-addr-type=4"],
         "rows in the wrong places, every other one dark"),
    Case("panel-type-fm6126a", "An FM6126A panel left uninitialised", PANEL + ",panel=FM6126A", [],
         ["--led-panel-type=FM6126A"], "nothing at all"),
    Case("panel-type-fm6127", "An FM6127 panel left uninitialised", PANEL + ",panel=FM6127", [],
         ["--led-panel-type=FM6127"], "nothing at all"),
    Case("rows-halved", "A 32-row panel driven as 16 rows", PANEL, ["--led-rows=16"],
         ["--led-rows=32"],
         "the picture's upper half on the panel's top quarter, its lower half on the third; "
         "the rest dark"),
    Case("chain-and-parallel", "Two panels in one chain taken for two outputs",
         "rows=32,cols=64,chain=2,parallel=1", ["--led-chain=1", "--led-parallel=2"],
         ["--led-chain=2", "--led-parallel=1"],
         "the same corners on both panels, and the lower half of the picture missing",
         right="two"),
    Case("colour-order", "A panel whose inputs light blue, green, red", PANEL + ",colours=BGR", [],
         ["--led-rgb-sequence=BGR"],
         "red and blue swapped: a blue top edge, a red square top right, rows from blue to red"),
    Case("slowdown", "Panels that need 25 ns of data set-up, driven with slowdown 1",
         PANEL + ",setup_ns=25", ["--led-slowdown-gpio=1"], ["--led-slowdown-gpio=2"],
         "pixels taken from the column before: the green edge a column to the right, the "
         "squares shifted"),
]

# The right walls: one panel, and two in one chain.
RIGHT = {
    "one": (PANEL, []),
    "two": ("rows=32,cols=64,chain=2,parallel=1", ["--led-chain=2"]),
}


def read_png(path):
    """The width, height and rows of RGB bytes of an 8-bit RGB PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(path + ": not a PNG")
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour != 2:
                raise ValueError(path + ": not 8-bit RGB")
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw, stride, rows, prior = zlib.decompress(idat), width * 3, [], bytearray(width * 3)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prior[i], prior[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prior = line
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xffffffff)
    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def side_by_side(pictures):
    """The pictures scaled up, left to right, on a dark grey ground."""
    height = max(h for _, h, _ in pictures) * SCALE
    width = sum(w * SCALE for w, _, _ in pictures) + GAP * (len(pictures) - 1)
    rows = [bytearray(b"\x30" * (width * 3)) for _ in range(height)]
    left = 0
    for w, h, picture in pictures:
        for y in range(h * SCALE):
            source = picture[y // SCALE]
            line = b"".join(source[3 * (x // SCALE):3 * (x // SCALE) + 3] for x in range(w * SCALE))
            rows[y][3 * left:3 * left + len(line)] = line
        left += w * SCALE + GAP
    return width, height, [bytes(r) for r in rows]


def alike(a, b):
    """Whether two pictures are of one size, their channels within TOLERANCE."""
    if a[:2] != b[:2]:
        return False
    return all(abs(x - y) <= TOLERANCE for ra, rb in zip(a[2], b[2]) for x, y in zip(ra, rb))


def snapshot(build, folder, name, wall, flags, step):
    """The emulated wall's snapshot of pxpanel's still of `step`."""
    path = os.path.join(folder, "%s-%s.png" % (name, step))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PXWALL_EMU_")}
    env.update({"PXWALL_EMU_WALL": wall, "PXWALL_EMU_SNAPSHOT": path,
                "PXWALL_EMU_SNAPSHOT_MS": "60000", "TMPDIR": folder})
    command = [os.path.join(build, "tools", "pxpanel"), "--still", "--step-seconds=" + SECONDS,
               "--steps=" + step, "--led-no-drop-privs"] + ONE_PANEL + flags
    run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, timeout=120)
    if run.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(command), run.returncode,
                                                   run.stderr.decode()))
    return read_png(path)


def page():
    lines = [
        "# A gallery of wrong settings",
        "",
        "What pxpanel's corners and rows steps (`pxpanel --steps=corners,rows`) show on a 64 x 32",
        "panel wired or configured wrongly in the common ways, and the flag that mends each. Each",
        "picture is the emulated wall's own snapshot of the panel as the emulator is told it is",
        "(`PXWALL_EMU_WALL`), driven with pxwall's flags for one panel (`%s`) and" % " ".join(ONE_PANEL),
        "the wrong setting. `scripts/panel-gallery.py build --write` makes them; the test suite",
        "(`ctest -R panel_gallery`) checks that each wrong setting's pictures differ from the",
        "right ones, that the mended setting's are the right ones, and that these pictures are",
        "the ones the emulator makes now (a wrong setting's brightness may vary a little from",
        "run to run, as it may light a row in some refreshes and not in others).",
        "",
        "A right panel: the corners step on the left, the rows step on the right.",
        "",
        "![a right panel](gallery/right-one.png)",
        "",
        "Two panels in one chain, right:",
        "",
        "![two right panels](gallery/right-two.png)",
        "",
        "| the panel and the wrong setting | what it shows | the flag that mends it | corners and rows |",
        "|---|---|---|---|",
    ]
    for c in CASES:
        wrong = " ".join("`%s`" % f for f in c.wrong) or "none (the defaults)"
        mended = " ".join("`%s`" % f for f in c.mended) or "none: leave out %s" % wrong
        lines.append("| %s (`PXWALL_EMU_WALL=%s`), flags: %s | %s | %s | ![%s](gallery/%s.png) |"
                     % (c.title, c.wall, wrong, c.shows, mended, c.name, c.name))
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--write"):
        sys.exit(__doc__)
    build, write = sys.argv[1], len(sys.argv) == 3
    folder = tempfile.mkdtemp(prefix="panel-gallery-")
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        for key, (wall, flags) in RIGHT.items():
            for step in STEPS:
                jobs[("right-" + key, step)] = pool.submit(snapshot, build, folder, "right-" + key,
                                                          wall, flags, step)
        for c in CASES:
            for kind, flags in (("wrong", c.wrong), ("mended", c.mended)):
                for step in STEPS:
                    jobs[(c.name + "-" + kind, step)] = pool.submit(
                        snapshot, build, folder, c.name + "-" + kind, c.wall, flags, step)
    pictures = {key: job.result() for key, job in jobs.items()}
    subprocess.run(["rm", "-rf", folder], check=True)

    failures = []
    for c in CASES:
        for step in STEPS:
            right = pictures[("right-" + c.right, step)]
            if pictures[(c.name + "-wrong", step)] == right:
                failures.append("%s: the wrong setting's %s picture is the right one" % (c.name, step))
            if pictures[(c.name + "-mended", step)] != right:
                failures.append("%s: %s does not mend the %s picture" % (c.name, c.mended, step))

    made = {"right-" + key: side_by_side([pictures[("right-" + key, s)] for s in STEPS])
            for key in RIGHT}
    for c in CASES:
        made[c.name] = side_by_side([pictures[(c.name + "-wrong", s)] for s in STEPS])
    if write:
        os.makedirs(GALLERY, exist_ok=True)
        for name, (w, h, rows) in made.items():
            write_png(os.path.join(GALLERY, name + ".png"), w, h, rows)
        with open(PAGE, "w") as f:
            f.write(page())
    else:
        for name, picture in made.items():
            path = os.path.join(GALLERY, name + ".png")
            if not os.path.exists(path) or not alike(read_png(path), picture):
                failures.append("docs/gallery/%s.png is not what the emulator shows now; run "
                                "scripts/panel-gallery.py %s --write" % (name, build))
        if not os.path.exists(PAGE) or open(PAGE).read() != page():
            failures.append("docs/gallery.md is out of date; run scripts/panel-gallery.py %s --write"
                            % build)
    for failure in failures:
        print("panel-gallery: " + failure, file=sys.stderr)
    print("panel-gallery: %d cases, %d failed" % (len(CASES), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
