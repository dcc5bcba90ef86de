"""What the overlay walk under Wine needs beside tst_program_wine's Wine,
Program and Walk: pictures of the X screen and their pixels (ImageMagick),
the parts of a recorded multipart body, a picture to put on the screen for
the capture to find, and another Windows program that holds hotkeys."""

import base64
import email.parser
import email.policy
import os
import subprocess
import time

from atspi_support import fail, wait_for
from walk_support import read_text, run

import tst_program_wine

# Colours the overlay draws with: the answer's Yellow 900 and the hint's
# Material Blue box.
ANSWER_COLOR = (0xF5, 0x7F, 0x17)
HINT_COLOR = (0x21, 0x96, 0xF3)


class Picture:
    """An image's size and its pixels as RGB bytes, row by row."""

    def __init__(self, width, height, pixels):
        self.width = width
        self.height = height
        self.pixels = pixels

    @staticmethod
    def from_png(png):
        size = subprocess.run(["identify", "-format", "%w %h", "png:-"], input=png, capture_output=True,
                              timeout=60, check=True).stdout.split()
        pixels = subprocess.run(["convert", "png:-", "-depth", "8", "rgb:-"], input=png, capture_output=True,
                                timeout=60, check=True).stdout
        width, height = int(size[0]), int(size[1])
        if len(pixels) != width * height * 3:
            fail(f"a {width}x{height} PNG gave {len(pixels)} bytes of RGB")
        return Picture(width, height, pixels)

    @staticmethod
    def of_screen(save_as=None):
        """The whole X screen, as the X server has it now."""
        png = subprocess.run(["import", "-silent", "-window", "root", "png:-"], capture_output=True, timeout=60,
                             check=True).stdout
        if save_as:
            with open(save_as, "wb") as out:
                out.write(png)
        return Picture.from_png(png)

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.pixels[at:at + 3])

    def region(self, left, top, width, height):
        rows = [self.pixels[((top + y) * self.width + left) * 3:((top + y) * self.width + left + width) * 3]
                for y in range(height)]
        return Picture(width, height, b"".join(rows))

    def count(self, colour, tolerance=24):
        """How many pixels are within tolerance of the colour in every channel."""
        found = 0
        red, green, blue = colour
        data = self.pixels
        for at in range(0, len(data), 3):
            if (abs(data[at] - red) <= tolerance and abs(data[at + 1] - green) <= tolerance
                    and abs(data[at + 2] - blue) <= tolerance):
                found += 1
        return found

    def mean_brightness(self):
        return sum(self.pixels) / max(1, len(self.pixels))

    def differing(self, other, tolerance=8):
        """The share of pixels that differ from the other picture's by more
        than the tolerance in some channel; 1.0 for another size."""
        if (self.width, self.height) != (other.width, other.height):
            return 1.0
        mine, theirs = self.pixels, other.pixels
        differ = 0
        for at in range(0, len(mine), 3):
            if (abs(mine[at] - theirs[at]) > tolerance or abs(mine[at + 1] - theirs[at + 1]) > tolerance
                    or abs(mine[at + 2] - theirs[at + 2]) > tolerance):
                differ += 1
        return differ / (self.width * self.height)


def last_request(devhost, path):
    """devhost's record of the last request to the path: its headers (pairs
    of name and value) and its body."""
    recorded = devhost._call("/__control/last-request?path=" + path)
    return recorded["headers"], base64.b64decode(recorded["body"])


def multipart_parts(headers, body):
    """The parts of a multipart/form-data body by name, as bytes."""
    content_type = next((value for name, value in headers if name.lower() == "content-type"), None)
    if not content_type or not content_type.lower().startswith("multipart/form-data"):
        fail(f"the request is not multipart/form-data: {content_type!r}")
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        parts[name] = part.get_payload(decode=True)
    return parts


class PatternWindow:
    """A still picture in a window of its own (ImageMagick's display), so
    that what lies below the overlay is something the capture must show."""

    TITLE = "varnu-capture-pattern"

    def __init__(self, folder, width=900, height=500, left=200, top=150):
        self.path = os.path.join(folder, "pattern.png")
        run("convert", "-size", f"{width}x{height}", "gradient:#1060c0-#f0e020", "-fill", "#c01020", "-draw",
            "rectangle 40,40 300,220", "-fill", "#20a040", "-draw", "circle 600,260 700,360", self.path)
        self.process = subprocess.Popen(["display", "-title", self.TITLE, "-geometry", f"+{left}+{top}",
                                         self.path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = wait_for("the pattern's window", lambda: run(
            "xdotool", "search", "--onlyvisible", "--name", f"^{self.TITLE}$", check=False).split(), 30)[0]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)


class HotKeyHolder:
    """Another Windows program in the same Wine prefix that holds hotkeys
    (the Wine tier's hotkey test host in its "hold" mode)."""

    def __init__(self, wine, exe, combinations, output_path):
        self.output_path = output_path
        with open(output_path, "w", encoding="utf-8") as out:
            self.process = subprocess.Popen([tst_program_wine.WINE, exe, "hold", *combinations], env=wine.environment,
                                            stdout=out, stderr=subprocess.DEVNULL)
        wait_for("the hotkey holder to be ready", lambda: "READY" in read_text(output_path), 60,
                 show=lambda: read_text(output_path))
        held = [line.split(" ", 1)[1] for line in read_text(output_path).splitlines() if line.startswith("HELD ")]
        if sorted(held) != sorted(combinations):
            fail(f"the holder holds {held}, not {combinations}: {read_text(output_path)!r}")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)


def wait_until(what, probe, accept, timeout=30):
    """The probe's first value that accept() takes, whatever its truth
    (a count or a brightness may well be 0)."""
    return wait_for(what, lambda: (lambda value: [value] if accept(value) else None)(probe()), timeout)[0]


def wait_until_stable(what, probe, timeout=30):
    """The probe's value once two readings in a row agree."""
    last = [None]

    def settled():
        value = probe()
        if value is not None and value == last[0]:
            return value
        last[0] = value
        time.sleep(0.2)
        return None

    return wait_for(what, settled, timeout)
