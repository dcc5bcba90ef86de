#!/usr/bin/python3
"""The overlay of the Windows program under Wine, driven as a user drives it
against devhost on an X display with a window manager: entering it, the
Ctrl+Space capture (the PNG sent to the service has the screen's size and
the screen's pixels), the debug copy in %TEMP%, the answer and the minimap,
the font size and contrast keys, the capture-state hint, Ctrl+Esc back to
the framed 800x600 window, a second entry in the same run, another program
holding Ctrl+Esc and Ctrl+Space, and Auto snapshot running cycle after cycle.

Wine hands keys to its programs only while one of their windows has the X
focus, and giving the overlay's own window the focus leaves the overlay; so
the overlay's system-wide hotkeys are pressed while another Windows program's
window (the hotkey test host) has the focus, the way a user presses them over
another program. Wine's windows have no accessibility tree: controls are
found by the click points tst_program_wine keeps, and what the overlay draws
is read from pictures of the X screen.

usage: tst_overlay_wine.py <Linux build folder> <setup exe> <wine_probe.exe> <hotkey_test_host.exe>

Prints "STEP <what>: ok ..." or "STEP <what>: FAILED <why>" per step and
exits non-zero at the first failed step. With VARNU_WINE_SCREENSHOTS=<folder>
pictures of the screen are saved there."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))

from atspi_support import fail, wait_for  # noqa: E402
from walk_support import keys, run  # noqa: E402

import tst_program_wine  # noqa: E402
from tst_program_wine import ENTER_OVERLAY, SHOTS, Walk, run_walk  # noqa: E402
from overlay_wine_support import (ANSWER_COLOR, HINT_COLOR, HotKeyHolder, PatternWindow, Picture,  # noqa: E402
                                  last_request, multipart_parts, wait_until, wait_until_stable)

HOLDER_TITLE = "Varnu hotkey host"
SCREEN = (1920, 1080)
# The minimap: 400 pixels wide, 16 from the right and bottom edges.
MINIMAP_WIDTH = 400
MINIMAP_MARGIN = 16
# The picture put below the overlay, and a part of it where the backdrop
# shows and nothing else is drawn: away from the answer in the middle, the
# hint and the minimap in the bottom-right corner.
PATTERN_PLACE = (700, 400)
BACKDROP_PROBE = (720, 780, 200, 60)
# Where the hint's box lies: the middle of the screen.
HINT_AREA = (SCREEN[0] // 2 - 500, SCREEN[1] // 2 - 150, 1000, 300)
CAPTURE_LINE = "Overlay: Visible to screen capture and sharing on this system"
ACTIVATION_LINE = "Window activation: always brought to the front when the program activates it"


class OverlayWalk(Walk):
    def __init__(self, build, setup, probe, holder_exe, root):
        super().__init__(build, setup, probe, None, root)
        self.holder_exe = holder_exe
        self.holder = None
        self.pattern = None
        self.shots = 0

    def step_failed(self):
        if SHOTS:
            self.screen("failed")

    def stop(self):
        self.stop_holder()
        if self.pattern:
            self.pattern.stop()
        super().stop()

    # ------------------------------------------------------------------
    # Helpers

    def screen(self, name):
        self.shots += 1
        path = os.path.join(SHOTS, f"overlay-{self.shots:02d}-{name}.png") if SHOTS else None
        if path:
            os.makedirs(SHOTS, exist_ok=True)
        return Picture.of_screen(path)

    def debug_copy(self):
        """Where the program keeps its copy of the last capture: %TEMP%\\screen_grabber.png."""
        temp = self.wine.run("cmd", "/c", "echo %TEMP%")[1].strip()
        return os.path.join(self.wine.unix_path(temp), "screen_grabber.png")

    def refresh_window(self):
        """The program's X window: Wine makes a new one when the styles
        change between the modes."""
        self.window = wait_for("the program's window", self.program.window, 30)

    def start_holder(self, *combinations):
        self.stop_holder()
        self.holder = HotKeyHolder(self.wine, self.holder_exe, list(combinations),
                                   os.path.join(self.root, f"holder-{self.shots}.out"))

    def stop_holder(self):
        if self.holder:
            self.holder.stop()
            self.holder = None

    def holder_window(self):
        return wait_for("the hotkey host's window", lambda: run(
            "xdotool", "search", "--onlyvisible", "--name", f"^{HOLDER_TITLE}$", check=False).split(), 30)[0]

    def press_over_other_program(self, *names):
        """Keys pressed while another Windows program has the focus: the
        overlay's system-wide hotkeys, as a user presses them over it."""
        window = self.holder_window()
        run("xdotool", "windowactivate", "--sync", window, check=False)
        wait_for("the hotkey host to have the focus", lambda: run(
            "xdotool", "getwindowfocus", check=False).strip() == window, 10)
        for name in names:
            keys(name)

    def click_through_to_other_program(self):
        """A click on the other program's window, through the overlay: the
        overlay's window loses the focus and stays."""
        holder = self.holder_window()
        run("xdotool", "mousemove", "--window", holder, "200", "100", "click", "1")
        # The start screen's help layer goes with the focus: the picture
        # below shows through again (Wine draws the layer's translucent black
        # opaque).
        wait_until("the start screen gone", lambda: Picture.of_screen().region(*BACKDROP_PROBE).mean_brightness(),
                   lambda brightness: brightness > 60)
        wait_for("the overlay to stay after the click", self.in_overlay, 10)

    def in_overlay(self):
        facts = self.window_facts()
        return facts if facts["topmost"] == "1" and facts["caption"] == "0" else None

    def in_chat(self):
        facts = self.window_facts()
        return facts if facts["topmost"] == "0" and facts["caption"] == "1" else None

    def analyses(self):
        return len(self.devhost.requests("/api/analyze"))

    def enter_overlay(self):
        self.refresh_window()
        self.focus()
        self.click_at(*ENTER_OVERLAY)
        facts = wait_for("the overlay's window", self.in_overlay, 30, show=self.window_facts)
        self.refresh_window()
        return facts

    def leave_by_ctrl_escape(self):
        self.press_over_other_program("ctrl+Escape")
        facts = wait_for("the window back in chat mode", self.in_chat, 30, show=self.window_facts)
        self.refresh_window()
        return facts

    def framed_800x600(self, facts):
        facts = wait_for("the framed 800x600 window", lambda: (lambda f: f if f["client"] == "800x600" else None)(
            self.window_facts()), 30, show=self.window_facts)
        return facts

    def hint_shown(self, picture=None):
        """The pixels of the hint's blue box in the middle of the screen."""
        return (picture or Picture.of_screen()).region(*HINT_AREA).count(HINT_COLOR, tolerance=6)

    def drawn_overlay_settled(self):
        """A picture of the screen once the overlay's drawing has stopped
        changing."""
        pictures = {}

        def picture():
            shot = Picture.of_screen()
            key = hash(shot.pixels)
            pictures[key] = shot
            return key

        return pictures[wait_until_stable("the screen to settle", picture, 60)]

    # ------------------------------------------------------------------
    # The steps

    def start(self):
        """The program starts, signed in ahead, with its window activation
        set so that it comes to the front after a sign-in in the browser."""
        self.install()
        self.sign_in_ahead()
        self.pattern = PatternWindow(self.root, left=PATTERN_PLACE[0], top=PATTERN_PLACE[1])
        self.start_holder()
        seen = self.start_up()
        if ACTIVATION_LINE not in self.program.log():
            fail(f"the log lacks {ACTIVATION_LINE!r}: {self.program.log()[-2000:]!r}")
        return f"{seen}; the log says {ACTIVATION_LINE!r}"

    def overlay_entered(self):
        """Enter overlay: excluded from capture, frameless, topmost, and the
        hint in its blue box with the capture state in the log."""
        self.refresh_window()
        seen = self.overlay()
        self.refresh_window()
        wait_for(f"the log line {CAPTURE_LINE!r}", lambda: CAPTURE_LINE in self.program.log(), 30)
        box = wait_until("the hint's box", self.hint_shown, lambda n: n > 10000, 10)
        wait_for("the hint to go", lambda: self.hint_shown() < 50, 30)
        return f"{seen}; log: {CAPTURE_LINE!r}; the hint's box shown ({box} blue pixels), then gone"

    def capture(self):
        """A click through the overlay onto the other program ends the start
        screen; once the hint has gone the overlay draws nothing, and
        Ctrl+Space sends a picture of exactly what the screen shows."""
        self.click_through_to_other_program()
        wait_for("no hint on the screen", lambda: self.hint_shown() < 50, 30)
        below = self.drawn_overlay_settled()
        if SHOTS:
            self.screen("before-capture")
        before = self.analyses()
        self.press_over_other_program("ctrl+space")
        wait_for("the picture at /api/analyze", lambda: self.analyses() > before, 60,
                 show=lambda: self.program.log()[-2000:])
        parts = multipart_parts(*last_request(self.devhost, "/api/analyze"))
        if set(parts) != {"prompt", "image_data"}:
            fail(f"the multipart body has the parts {sorted(parts)}")
        png = parts["image_data"]
        sent = Picture.from_png(png)
        if (sent.width, sent.height) != SCREEN:
            fail(f"the picture sent is {sent.width}x{sent.height}, not the screen's {SCREEN[0]}x{SCREEN[1]}")
        differing = sent.differing(below)
        if differing > 0.01:
            fail(f"{differing:.1%} of the picture's pixels differ from the screen's")
        pattern_there = sent.region(PATTERN_PLACE[0] + 60, PATTERN_PLACE[1] + 60, 200, 120).count((0xC0, 0x10, 0x20), tolerance=30)
        if pattern_there < 200 * 120 * 0.9:
            fail(f"the picture lacks the pattern window below the overlay ({pattern_there} red pixels)")

        copy = self.debug_copy()
        wait_for(f"the debug copy {copy}", lambda: os.path.exists(copy) and open(copy, "rb").read() == png, 30)
        return (f"a {sent.width}x{sent.height} PNG of {len(png)} bytes in the multipart body; "
                f"{differing:.2%} of its pixels differ from the X screen's; the debug copy in %TEMP% is the same file")

    def answer_and_minimap(self):
        """The answer in the overlay's yellow, and the picture as a minimap
        in the bottom-right corner."""
        shot = self.drawn_overlay_settled()
        if SHOTS:
            self.screen("answer")
        yellow = shot.count(ANSWER_COLOR, tolerance=20)
        if yellow < 500:
            fail(f"the answer is not drawn: {yellow} yellow pixels")
        height = SCREEN[1] * MINIMAP_WIDTH // SCREEN[0]
        left = SCREEN[0] - MINIMAP_MARGIN - MINIMAP_WIDTH
        top = SCREEN[1] - MINIMAP_MARGIN - height
        # Inside the border and the rounded corners.
        inset = 14
        drawn = shot.region(left + inset, top + inset, MINIMAP_WIDTH - 2 * inset, height - 2 * inset)
        expected_png = subprocess.run(
            ["convert", "png:" + self.debug_copy(), "-resize", f"{MINIMAP_WIDTH}x{height}!", "-crop",
             f"{MINIMAP_WIDTH - 2 * inset}x{height - 2 * inset}+{inset}+{inset}", "+repage", "png:-"],
            capture_output=True, check=True, timeout=60).stdout
        expected = Picture.from_png(expected_png)
        differing = drawn.differing(expected, tolerance=40)
        if differing > 0.1:
            fail(f"the minimap differs from the picture in {differing:.1%} of its pixels")
        self.answer_pixels = yellow
        return f"{yellow} pixels of the answer's yellow; the minimap matches the picture ({differing:.1%} differ)"

    def font_and_contrast(self):
        """Ctrl+Equal makes the answer larger and Ctrl+Minus smaller;
        Ctrl+] darkens the backdrop and Ctrl+[ lightens it again."""
        def yellow():
            return self.drawn_overlay_settled().count(ANSWER_COLOR, tolerance=20)

        def backdrop():
            return self.drawn_overlay_settled().region(*BACKDROP_PROBE).mean_brightness()

        start = self.answer_pixels
        self.press_over_other_program("ctrl+equal", "ctrl+equal")
        larger = wait_until("a larger answer", yellow, lambda n: n > start * 1.2)
        self.press_over_other_program("ctrl+minus", "ctrl+minus", "ctrl+minus")
        smaller = wait_until("a smaller answer", yellow, lambda n: n < start * 0.9)

        light = backdrop()
        self.press_over_other_program("ctrl+bracketright", "ctrl+bracketright", "ctrl+bracketright")
        dark = wait_until("a darker backdrop", backdrop, lambda b: b < light * 0.85)
        self.press_over_other_program("ctrl+bracketleft", "ctrl+bracketleft", "ctrl+bracketleft")
        back = wait_until("the backdrop as light again", backdrop, lambda b: b > light * 0.95)
        if SHOTS:
            self.screen("font-and-contrast")
        return (f"answer pixels {start} -> {larger} (Ctrl+Equal x2) -> {smaller} (Ctrl+Minus x3); backdrop "
                f"brightness {light:.0f} -> {dark:.0f} (Ctrl+] x3) -> {back:.0f} (Ctrl+[ x3)")

    def ctrl_escape_back(self):
        """Ctrl+Esc: back to chat mode in the framed 800x600 window."""
        self.leave_by_ctrl_escape()
        facts = self.framed_800x600(self.window_facts())
        return f"caption {facts['caption']}, topmost {facts['topmost']}, client {facts['client']}"

    def second_entry(self):
        """Entering the overlay a second time in the same run holds: the
        window is still the overlay once its hotkeys answer, and Ctrl+Space
        works there."""
        self.enter_overlay()
        before = self.analyses()
        self.press_over_other_program("ctrl+space")
        wait_for("a capture from the second overlay", lambda: self.analyses() > before, 60,
                 show=lambda: self.program.log()[-2000:])
        facts = self.in_overlay()
        if not facts:
            fail(f"the window went back to chat mode: {self.window_facts()}")
        self.leave_by_ctrl_escape()
        self.framed_800x600(self.window_facts())
        return f"still the overlay after a capture ({facts['client']}, topmost); back to 800x600 after Ctrl+Esc"

    def keys_taken(self):
        """Another program holds Ctrl+Esc and Ctrl+Space: the hint names both
        and says how else to leave; entering the overlay asks for Ctrl+Esc
        again; giving the window the focus leaves the overlay. Once the other
        program lets go, the next entry gets Ctrl+Esc back."""
        self.focus()
        keys("Escape")
        self.program.wait(60)
        self.start_holder("Ctrl+Esc", "Ctrl+Space")
        self.program.start()
        self.refresh_window()
        wait_for("the start-up's warning", lambda: "Hotkey Ctrl+Esc is not available" in self.program.log(), 60)
        warnings = self.program.log().count("Hotkey Ctrl+Esc is not available")
        self.enter_overlay()
        hint = ("Overlay hint: Switch to the V\u0101rnu window (task bar or Alt+Tab) to exit overlay / "
                "Visible to screen capture and sharing on this system / Ctrl+Esc is taken by another program / "
                "Ctrl+Space is taken by another program")
        wait_for(f"the log line {hint!r}", lambda: hint in self.program.log(), 30,
                 show=lambda: [line for line in self.program.log().splitlines() if "hint" in line])
        wait_until("the hint's box", self.hint_shown, lambda n: n > 10000, 10)
        if SHOTS:
            self.screen("keys-taken")
        again = self.program.log().count("Hotkey Ctrl+Esc is not available")
        if again != warnings + 1:
            fail(f"Ctrl+Esc was asked for {again - warnings} times on entering the overlay, not once")
        # Away to the other program, then the overlay's window activated, as
        # the hint tells.
        self.click_through_to_other_program()
        self.focus()
        wait_for("the window back in chat mode after it took the focus", self.in_chat, 30, show=self.window_facts)
        self.refresh_window()

        self.start_holder()
        self.enter_overlay()
        self.leave_by_ctrl_escape()
        return (f"{hint!r} logged; Ctrl+Esc asked for again on entry; focusing the window left the overlay; "
                "after the other program let go, Ctrl+Esc left the overlay")

    def auto_snapshot(self):
        """With Auto snapshot on, the overlay captures and analyses cycle
        after cycle without a key."""
        self.focus()
        keys("Escape")
        self.program.wait(60)
        self.wine.run("reg", "add", "HKCU\\Software\\Varnu\\varnu", "/v", "is_auto_snapping", "/d", "true", "/f")
        self.program.start()
        self.refresh_window()
        before = self.analyses()
        self.enter_overlay()
        wait_for("two automatic cycles", lambda: self.analyses() >= before + 2, 90,
                 show=lambda: self.program.log()[-2000:])
        if "initState: isAutoSnapping=true, so starting first screenshot." not in self.program.log():
            fail("the log lacks the automatic start")
        self.leave_by_ctrl_escape()
        return f"{self.analyses() - before} analyses without a key press"


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    build, setup, probe, holder = (os.path.abspath(argument) for argument in sys.argv[1:])
    run_walk("varnu-wine-overlay-", lambda root: OverlayWalk(build, setup, probe, holder, root), lambda walk: [
        ("start-up", walk.start),
        ("overlay entered", walk.overlay_entered),
        ("Ctrl+Space capture", walk.capture),
        ("answer and minimap", walk.answer_and_minimap),
        ("font size and contrast keys", walk.font_and_contrast),
        ("Ctrl+Esc back to the 800x600 window", walk.ctrl_escape_back),
        ("a second entry holds", walk.second_entry),
        ("keys taken by another program", walk.keys_taken),
        ("Auto snapshot", walk.auto_snapshot),
    ])


if __name__ == "__main__":
    main()
