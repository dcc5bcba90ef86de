#!/usr/bin/python3
"""A walk through the program as a user meets it, on a clean home folder.

The program runs from a run folder laid out as scripts/run.sh lays it out
(the built executable and its libraries, assets/.env and assets/.env.release
naming devhost, devhost's CA and update catalog in the environment), with a
private home, configuration, data and temporary folder. It is driven only
as a user can drive it: keys and clicks (xdotool) and the accessibility tree
(AT-SPI). It is checked only by what a user or the service sees: the screen,
the accessibility tree, devhost's recorded requests, the files, the keyring
and the log.

usage: tst_walkthrough.py <build folder>
Needs an X display with a window manager, a session D-Bus with an unlocked
keyring and the accessibility bus (tests/desktop/run-in-desktop.sh gives
all of them). With VARNU_WALKTHROUGH_SCREENSHOTS=<folder>, pictures of chat
mode, the settings dialog, the overlay, a search in the sidebar and the
export's save dialog are saved there.

Prints "STEP <n> <what>: ok" or "STEP <n> <what>: FAILED <why>" per step;
exits non-zero at the first failed step."""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pyatspi

from atspi_support import (application, enabled, extents, fail, find_all_showing, find_showing, press,
                          showing, showing_names, text_of, top_of, wait_for, wait_for_application)
from walk_support import (Devhost, conversation_files, decrypt_conversation, keys, logged_path, read_text, run,
                          run_steps)

HERE = os.path.dirname(os.path.abspath(__file__))
QUESTION = "Show me a loop in Python"
TITLE = "Show me a loop in"  # devhost names a conversation by the first five words
CODE_LINE = "for n in range(3):"
REPLY = ("Here is a loop that counts to three:\n\n```python\nfor n in range(3):\n    print(n + 1)\n```\n\n"
         "`range(3)` gives **0**, **1** and **2**; adding one to each prints **1**, **2** and **3**, one to a "
         "line. To count to ten, write `range(10)` instead, and the loop body runs ten times.")
REPLY_END = "the loop body runs ten times."
PREDICTION = "Signs point to yes."
PROMPT_EDIT = " Answer in one short sentence."
TYPING_CURSOR = "\u258C"

SHOTS = os.environ.get("VARNU_WALKTHROUGH_SCREENSHOTS") or None


# ---------------------------------------------------------------------------
# Commands, waiting, the screen

def screenshot(path):
    run("import", "-window", "root", path)
    return path


def crop(source, box, target, margin=0):
    x, y, width, height = box
    x, y = max(0, x - margin), max(0, y - margin)
    run("convert", source, "-crop", f"{width + 2 * margin}x{height + 2 * margin}+{x}+{y}", "+repage", target)


def image_figure(path, expression, area=None):
    """An ImageMagick fx figure of the picture (or of the area x, y, w, h)."""
    arguments = ["convert", path]
    if area:
        arguments += ["-crop", "{2}x{3}+{0}+{1}".format(*area), "+repage"]
    return run(*arguments, "-format", expression, "info:").strip()


def ink_box(path, area):
    """Width and height of what differs from the area's own background."""
    answer = image_figure(path, "%w %h %@", area).split()
    return tuple(int(part) for part in re.findall(r"\d+", answer[2])[:2]) if len(answer) > 2 else (0, 0)


# ---------------------------------------------------------------------------
# The accessibility tree

def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def sidebar_entries(app):
    chats = pyatspi.findDescendant(app, lambda n: n is not None and n.name == "Chats" and n.getRole() in (
        pyatspi.ROLE_LIST, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_LIST_BOX))
    if chats is None:
        return []
    items = pyatspi.findAllDescendants(chats, lambda n: n is not None and n.getRole() in (
        pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_TABLE_CELL))
    return [n.name for n in sorted(items, key=top_of)]


def bubbles(app):
    messages = pyatspi.findDescendant(app, lambda n: n is not None and n.name == "Messages")
    if messages is None:
        return []
    texts = pyatspi.findAllDescendants(messages, lambda n: n is not None and n.getRole() in (
        pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_LABEL) and showing(n))
    return [text_of(n) for n in sorted(texts, key=top_of)]


def click(node):
    x, y, width, height = extents(node)
    run("xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1")


# ---------------------------------------------------------------------------
# The program, deployed and started as scripts/run.sh does

class Program:
    def __init__(self, build, root, devhost):
        self.root = root
        self.run_folder = os.path.join(root, "run")
        os.makedirs(os.path.join(self.run_folder, "assets"))
        shutil.copy2(os.path.join(build, "varnu"), self.run_folder)
        for library in glob.glob(os.path.join(build, "*.so")):
            shutil.copy2(library, self.run_folder)
        with open(os.path.join(self.run_folder, "assets", ".env"), "w", encoding="utf-8") as env:
            env.write(f"VARNU_HOST={devhost.host}\n")
        with open(os.path.join(self.run_folder, "assets", ".env.release"), "w", encoding="utf-8") as env:
            env.write(f"# The local devhost\nVARNU_HOST={devhost.host}\n")
        folders = {name: os.path.join(root, name) for name in ("home", "config", "data", "cache", "tmp")}
        for folder in folders.values():
            os.makedirs(folder)
        no_handlers = os.path.join(root, "no-desktop-files")
        os.makedirs(no_handlers)
        self.browser_pids = os.path.join(root, "browser.pids")
        self.environment = dict(os.environ)
        self.environment.pop("XDG_CURRENT_DESKTOP", None)
        self.environment.update({
            "HOME": folders["home"], "XDG_CONFIG_HOME": folders["config"], "XDG_DATA_HOME": folders["data"],
            "XDG_CACHE_HOME": folders["cache"], "TMPDIR": folders["tmp"],
            # What scripts/run.sh gives the program: devhost's CA and catalog.
            "VARNU_EXTRA_CA_FILE": devhost.ca,
            "VARNU_CATALOG_URL": f"https://{devhost.host}/downloads/_versions.json",
            # The system browser: headless Chromium, through xdg-open.
            "BROWSER": os.path.join(HERE, "headless-chromium.sh"),
            "VARNU_TEST_BROWSER_PIDS": self.browser_pids,
            "XDG_DATA_DIRS": no_handlers,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })
        self.process = None
        self.runs = 0

    def start(self):
        self.runs += 1
        self.stdout_path = os.path.join(self.root, f"program-{self.runs}.out")
        with open(self.stdout_path, "w", encoding="utf-8") as out:
            self.process = subprocess.Popen([os.path.join(self.run_folder, "varnu")], cwd=self.run_folder,
                                            env=self.environment, stdout=out, stderr=subprocess.STDOUT)
        return self.process.pid

    def output(self):
        return read_text(self.stdout_path)

    def log_path(self):
        return logged_path(self.output())

    def log(self):
        return read_text(self.log_path())

    def window(self):
        found = run("xdotool", "search", "--pid", str(self.process.pid), "--onlyvisible", "--name", ".",
                    check=False).split()
        return found[0] if found else None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        try:
            with open(self.browser_pids, encoding="utf-8") as pids:
                for pid in pids.read().split():
                    try:
                        os.kill(int(pid), signal.SIGTERM)
                    except (OSError, ValueError):
                        pass
        except OSError:
            pass


def keyring(key):
    return run("secret-tool", "lookup", "server", "varnu", "user", key, check=False).strip()


# ---------------------------------------------------------------------------
# The walk

class Walk:
    def __init__(self, build, root):
        self.build = build
        self.root = root
        self.devhost = Devhost(build, os.path.join(root, "devhost-state"), os.path.join(root, "devhost.log"))
        self.program = Program(build, root, self.devhost)
        self.app = None
        self.pid = None
        self.helpers = []
        self.prompt = None

    def helper(self, *arguments):
        process = subprocess.Popen(list(arguments), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.helpers.append(process)
        return process

    def shot(self, name, box=None):
        if not SHOTS:
            return
        time.sleep(0.8)  # let the last change reach the screen
        whole = screenshot(os.path.join(self.root, name + "-screen.png"))
        target = os.path.join(SHOTS, name + ".png")
        if box:
            crop(whole, box, target)
        else:
            shutil.copy(whole, target)
        print(f"  saved {target}")

    def window_box(self, name, role=None):
        """Where the window holding the control is on the screen: x, y, width, height."""
        control = wait_for(f'"{name}"', lambda: find_showing(self.app, name, role), 10)
        # The dialog or frame holding the control, else its ancestor just
        # below the application.
        window = pyatspi.findAncestor(control, lambda n: n is not None and n.getRole() in (
            pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW))
        if window is not None:
            return extents(window)
        window = control
        while window.parent is not None and window.parent.getRole() != pyatspi.ROLE_APPLICATION:
            window = window.parent
        if window.parent is None:
            fail(f'no window holds "{name}"')
        return extents(window)

    def focus_main_window(self):
        window = wait_for("the program's window", self.program.window, 10)
        run("xdotool", "windowactivate", "--sync", window)
        return window

    # -- the steps -----------------------------------------------------------

    def start(self):
        """Starts the program from its run folder; the window shows signed out."""
        # A compositor, so the overlay's transparency shows.
        self.helper("xcompmgr")
        self.pid = self.program.start()
        self.app = wait_for_application(self.pid)
        wait_for("the program's window", self.program.window, 30)
        wait_for('the avatar "Sign in"', lambda: find_showing(self.app, "Sign in", pyatspi.ROLE_PUSH_BUTTON), 30)
        wait_for('the prompt field "Ask anything"', lambda: find_showing(self.app, "Ask anything"), 30)
        entries = wait_for("the sidebar", lambda: sidebar_entries(self.app), 30)
        if entries != ["New Chat"]:
            fail(f"a clean home folder shows the sidebar {entries}")
        for name in ("Enter overlay", "Consult Magic 8 Ball"):
            if enabled(find_showing(self.app, name, pyatspi.ROLE_PUSH_BUTTON)):
                fail(f'"{name}" is enabled while signed out')
        log = wait_for("the log file", self.program.log_path, 10)
        if not log.startswith(self.program.environment["TMPDIR"]):
            fail(f"the log is not in the program's temporary folder: {log}")
        return f'window shown, avatar "Sign in", sidebar "New Chat", raised buttons disabled, log {log}'

    def sign_in(self):
        """Signs in from the avatar through the browser."""
        self.devhost.control({"autoApproveSignIn": True,
                              "user": {"name": "Ada Lovelace", "email": "ada@example.com", "idProvider": "devhost"}})
        press(find_showing(self.app, "Sign in", pyatspi.ROLE_PUSH_BUTTON))
        wait_for('the avatar "Account"', lambda: find_showing(self.app, "Account", pyatspi.ROLE_PUSH_BUTTON), 90)
        wait_for('"Enter overlay" enabled', lambda: enabled(find_showing(self.app, "Enter overlay", pyatspi.ROLE_PUSH_BUTTON)),
                 20)
        for key in ("id_token", "refresh_token"):
            if not keyring(key):
                fail(f"no {key} in the keyring after sign-in")
        infos = [entry for entry in self.devhost.requests("/api/token/userinfo") if entry["status"] == 200]
        if not infos:
            fail("devhost was never asked for the user info")
        log = self.program.log()
        for key in ("id_token", "refresh_token"):
            if keyring(key) in log:
                fail(f"the {key} is in the log")
        return ('Chromium approved the sign-in page; avatar "Account"; both tokens in the keyring, neither in the '
                'log; devhost answered /api/token/userinfo')

    def ask(self):
        """Asks a question and sees the typed reply and the service's title."""
        self.devhost.control({"rules": [{"path": "/api/generate", "status": 200, "json": {"markdown": REPLY}}]})
        self.focus_main_window()
        click(wait_for('the prompt field "Ask anything"', lambda: find_showing(self.app, "Ask anything"), 10))
        time.sleep(0.3)
        run("xdotool", "type", "--delay", "20", QUESTION)
        keys("Return")
        # The reply is typed out: part of it, with the cursor, shows before all of it.
        partial = []

        def typed_out():
            shown = bubbles(self.app)
            if len(shown) != 2:
                return None
            if TYPING_CURSOR in shown[1] and REPLY_END not in shown[1]:
                partial.append(shown[1])
            return shown if CODE_LINE in shown[1] and REPLY_END in shown[1] and TYPING_CURSOR not in shown[1] else None

        shown = wait_for("the typed reply", typed_out, 60, show=lambda: bubbles(self.app))
        if not partial:
            fail(f"the reply appeared whole, never typed out: {shown[1]!r}")
        if shown[0] != QUESTION:
            fail(f"the question bubble reads {shown[0]!r}")
        entries = wait_for("the service's title in the sidebar",
                           lambda: (lambda e: e if TITLE in e else None)(sidebar_entries(self.app)), 30)
        sent = json.loads(self.devhost.last_body("/api/generate"))
        if sent["messages"][-1] != {"role": "user", "markdown": QUESTION}:
            fail(f"devhost received {sent['messages']}")
        if not self.devhost.requests("/api/namechat"):
            fail("the conversation was never named by the service")
        self.shot("chat", self.window_box("Ask anything"))
        return (f"bubbles [{QUESTION!r}, reply typed out ({len(partial)} partial looks with the cursor) with the "
                f"code line {CODE_LINE!r}], sidebar {entries}")

    def magic_8_ball(self):
        """Consults the Magic 8 Ball and reads its notice."""
        before = len(self.devhost.requests("/api/predict"))
        self.devhost.control({"rules": [{"path": "/api/predict", "status": 200, "json": {"prediction": PREDICTION}}]})
        press(find_showing(self.app, "Consult Magic 8 Ball", pyatspi.ROLE_PUSH_BUTTON))
        wait_for(f'the notice "{PREDICTION}"', lambda: find_showing(self.app, PREDICTION, pyatspi.ROLE_LABEL), 15)
        if len(self.devhost.requests("/api/predict")) != before + 1:
            fail("not exactly one /api/predict request")
        return f'notice "{PREDICTION}" shown; one /api/predict request'

    def settings(self):
        """Opens settings, switches "Auto snapshot" off and edits the prompt."""
        preferences = os.path.join(self.program.environment["XDG_CONFIG_HOME"], "Varnu", "varnu.conf")

        def stored():
            try:
                with open(preferences, encoding="utf-8") as prefs:
                    found = re.search(r"^is_auto_snapping=(\w+)$", prefs.read(), re.MULTILINE)
            except OSError:
                return None
            return found.group(1) if found else None

        press(find_showing(self.app, "Settings", pyatspi.ROLE_PUSH_BUTTON))
        field = wait_for("the settings dialog", lambda: find_showing(self.app, "System prompt:", pyatspi.ROLE_TEXT), 15)
        box = wait_for('the switch "Auto snapshot"', lambda: find_showing(self.app, "Auto snapshot", pyatspi.ROLE_CHECK_BOX), 10)
        # Off by default: switched on, then off again, each stored at once.
        states = [checked(box)]
        for wanted, text in ((True, "true"), (False, "false")):
            press(box)
            wait_for(f"Auto snapshot {'on' if wanted else 'off'}", lambda wanted=wanted: checked(box) == wanted, 10)
            wait_for(f"is_auto_snapping={text} stored", lambda text=text: stored() == text, 10)
            states.append(checked(box))
        original = text_of(field)
        if not original:
            fail("the system prompt is empty")
        field.queryComponent().grabFocus()
        wait_for("the prompt field to have the focus", lambda: field.getState().contains(pyatspi.STATE_FOCUSED), 10)
        keys("ctrl+End")
        run("xdotool", "type", "--delay", "15", PROMPT_EDIT)
        wait_for("the edit in the field", lambda: text_of(field).endswith(PROMPT_EDIT), 10)
        # The dialog lies over the dimmed chat window: the picture shows both.
        self.shot("settings", self.window_box("Ask anything"))
        press(find_showing(self.app, "Close", pyatspi.ROLE_PUSH_BUTTON))
        wait_for("the dialog to close", lambda: find_showing(self.app, "System prompt:", pyatspi.ROLE_TEXT) is None, 10)
        self.prompt = original + PROMPT_EDIT
        return (f"Auto snapshot {['off', 'on'][states[0]]} -> on -> off, stored true then false; "
                f"prompt edited to end with {PROMPT_EDIT.strip()!r}, dialog closed with Close")

    def overlay(self):
        """Enters overlay, presses Ctrl+Space, sees the answer and the minimap,
        changes font size and contrast and leaves with Ctrl+Esc."""
        before = len(self.devhost.requests("/api/analyze"))
        # Another program's window fills the screen behind the overlay: a
        # plain page with a few lines of text.
        size = run("xdotool", "getdisplaygeometry").split()
        width, height = int(size[0]), int(size[1])
        backdrop = self.helper("xmessage", "-title", "Backdrop", "-geometry", f"{width}x{height}+0+0",
                               "-bg", "#3b5b7a", "-fg", "#e8eef4", "-fn", "-*-dejavu sans-medium-r-*-*-20-*-*-*-*-*-*-*",
                               "Meeting notes, 15 December\n\n- Ship the walkthrough\n- Review the overlay\n")
        wait_for("the backdrop window", lambda: run("xdotool", "search", "--onlyvisible", "--name", "Backdrop",
                                                    check=False).strip(), 20)
        self.focus_main_window()
        click(find_showing(self.app, "Enter overlay", pyatspi.ROLE_PUSH_BUTTON))
        wait_for("the start screen", lambda: any(name.endswith("Click anywhere to begin.")
                                                 for name in showing_names(self.app)), 20)
        # The overlay lets clicks through: the click reaches the backdrop,
        # which takes the focus, and the start screen gives way.
        run("xdotool", "mousemove", "300", "900", "click", "1")
        wait_for("the start screen to go", lambda: not any(name.endswith("Click anywhere to begin.")
                                                           for name in showing_names(self.app)), 10)
        if application(self.pid) is None or find_showing(self.app, "Enter overlay", pyatspi.ROLE_PUSH_BUTTON):
            fail("the click left overlay mode")
        # The hint goes after three seconds; the answer is shown without it.
        wait_for("the hint to go", lambda: not any(name.startswith("Ctrl+Esc to exit overlay")
                                                   for name in showing_names(self.app)), 10)
        keys("ctrl+space")
        answer = wait_for("the answer", lambda: next((n for n in showing_names(self.app)
                                                      if n.startswith("The screenshot is")), None), 30)
        wait_for("the minimap", lambda: find_showing(self.app, "Last analysed screenshot"), 10)
        wait_for("the spinner to go", lambda: find_showing(self.app, "Analysing the screen") is None, 10)
        if len(self.devhost.requests("/api/analyze")) != before + 1:
            fail("not exactly one /api/analyze request for one Ctrl+Space")
        body = self.devhost.last_body("/api/analyze")
        if self.prompt.encode() not in body:
            fail("the analysis was not asked with the edited prompt")
        expected = f"Prompt: {len(self.prompt.encode())} characters."
        if not answer.endswith(expected):
            fail(f"the answer {answer!r} does not end with {expected!r}")
        if f"is {width}x{height} pixels" not in answer:
            fail(f"the answer {answer!r} does not name the screen size {size}")
        self.shot("overlay")

        # Font size: the answer's line grows; contrast: the backdrop darkens.
        band = (40, height // 2 - 150, width - 80, 300)
        corner = (width // 2 - 50, height // 4 - 50, 100, 100)
        time.sleep(0.5)
        first = screenshot(os.path.join(self.root, "overlay-1.png"))
        keys("ctrl+equal", "ctrl+equal", "ctrl+equal")
        time.sleep(1.0)
        bigger = screenshot(os.path.join(self.root, "overlay-2.png"))
        ink_before, ink_after = ink_box(first, band), ink_box(bigger, band)
        if not (ink_after[0] > ink_before[0] and ink_after[1] > ink_before[1]):
            fail(f"Ctrl+Equal did not enlarge the answer: {ink_before} -> {ink_after}")
        keys("ctrl+bracketright", "ctrl+bracketright", "ctrl+bracketright", "ctrl+bracketright",
             "ctrl+bracketright")
        time.sleep(1.0)
        darker = screenshot(os.path.join(self.root, "overlay-3.png"))
        light_before = float(image_figure(bigger, "%[fx:mean]", corner))
        light_after = float(image_figure(darker, "%[fx:mean]", corner))
        if not light_after < light_before * 0.7:
            fail(f"Ctrl+] did not darken the backdrop: mean {light_before:.3f} -> {light_after:.3f}")
        keys("ctrl+bracketleft", "ctrl+bracketleft")
        time.sleep(1.0)
        lighter = screenshot(os.path.join(self.root, "overlay-4.png"))
        light_back = float(image_figure(lighter, "%[fx:mean]", corner))
        if not light_after < light_back < light_before:
            fail(f"Ctrl+[ did not lighten the backdrop: mean {light_after:.3f} -> {light_back:.3f}")

        keys("ctrl+Escape")
        wait_for("chat mode again", lambda: find_showing(self.app, "Enter overlay", pyatspi.ROLE_PUSH_BUTTON), 15)
        if self.program.process.poll() is not None:
            fail("Ctrl+Esc in overlay mode ended the program")
        backdrop.terminate()
        return (f"answer {answer!r} (asked with the edited prompt), minimap shown; Ctrl+Equal x3 made the line "
                f"{ink_before} -> {ink_after} px; Ctrl+] x5 darkened the backdrop {light_before:.2f} -> "
                f"{light_after:.2f}, Ctrl+[ x2 back to {light_back:.2f}; Ctrl+Esc back to chat mode")

    def install(self):
        """Sees "Install now" in the footer and presses it."""
        offered = "Downloaded v1.0.1. "
        wait_for(f'the footer "{offered}"', lambda: find_showing(self.app, offered, pyatspi.ROLE_LABEL), 60)
        button = wait_for('"Install now"', lambda: find_showing(self.app, "Install now", pyatspi.ROLE_PUSH_BUTTON), 10)
        if not [entry for entry in self.devhost.requests("/downloads/_versions.json") if entry["status"] == 200]:
            fail("the update catalog was never read from devhost")
        press(button)
        wait_for("the update prompt to go", lambda: find_showing(self.app, "Install now", pyatspi.ROLE_PUSH_BUTTON) is None
                 and find_showing(self.app, offered, pyatspi.ROLE_LABEL) is None, 15)
        wait_for("the installation in the log",
                 lambda: "[self-updater]   installing and restarting..." in self.program.log(), 10)
        if self.program.process.poll() is not None:
            fail("pressing Install now ended the program")
        return f'footer "{offered}| Install now"; pressed: prompt gone, the log says "installing and restarting..."'

    def restart(self):
        """Quits with Ctrl+Esc, starts again and finds the conversation, decrypted."""
        self.focus_main_window()
        keys("ctrl+Escape")
        try:
            code = self.program.process.wait(20)
        except subprocess.TimeoutExpired:
            fail("Ctrl+Esc did not end the program")
        if code != 0:
            fail(f"the program ended with exit code {code}")
        files = conversation_files(self.root)
        if not files:
            fail("no conversation file was saved")
        key = keyring("chat_encryption_key")
        if not key:
            fail("no chat_encryption_key in the keyring")
        saved = []
        for path in files:
            with open(path, "rb") as stored:
                contents = stored.read()
            if QUESTION.encode() in contents or CODE_LINE.encode() in contents:
                fail(f"{path} holds the conversation in the clear")
            saved.append(decrypt_conversation(path, key))
        ours = [chat for chat in saved if chat.get("title") == TITLE]
        if len(ours) != 1 or [m.get("markdown") for m in ours[0].get("messages", [])] != [QUESTION, REPLY]:
            fail(f"the saved conversations are {saved}")

        self.pid = self.program.start()
        self.app = wait_for_application(self.pid)
        wait_for('the avatar "Account" (still signed in)', lambda: find_showing(self.app, "Account", pyatspi.ROLE_PUSH_BUTTON),
                 60)
        entries = wait_for("the conversation in the sidebar",
                           lambda: (lambda e: e if TITLE in e else None)(sidebar_entries(self.app)), 30)
        self.focus_main_window()
        chats = pyatspi.findDescendant(self.app, lambda n: n is not None and n.name == "Chats")
        entry = pyatspi.findDescendant(chats, lambda n: n is not None and n.name == TITLE)
        click(entry)
        shown = wait_for("the conversation's messages", lambda: (lambda b: b if len(b) == 2 else None)(
            bubbles(self.app)), 15)
        if shown[0] != QUESTION or CODE_LINE not in shown[1] or REPLY_END not in shown[1]:
            fail(f"the reopened conversation shows {shown}")
        return (f"exit code 0; {len(files)} conversation file(s), none in the clear, each decrypts with the keyring's "
                f"key to the conversation; after the restart the sidebar "
                f"lists {entries} and {TITLE!r} opens with the question and the reply")

    def search_and_export(self):
        """Finds the conversation with "Search chats", exports it as Markdown and empties the search."""
        self.focus_main_window()
        field = wait_for('the field "Search chats"', lambda: find_showing(self.app, "Search chats"), 10)
        click(field)
        wait_for("the search field to have the keyboard", lambda: field.getState().contains(pyatspi.STATE_FOCUSED), 10)
        run("xdotool", "type", "--delay", "20", "LOOP python")
        wait_for("the list narrowed to the conversation", lambda: sidebar_entries(self.app) == ["New Chat", TITLE], 10,
                 show=lambda: sidebar_entries(self.app))
        chats = pyatspi.findDescendant(self.app, lambda n: n is not None and n.name == "Chats")
        entry = pyatspi.findDescendant(chats, lambda n: n is not None and n.name == TITLE)
        if entry.description != QUESTION:
            fail(f"the found entry's snippet reads {entry.description!r}")
        self.shot("search", self.window_box("Ask anything"))

        # Under Qt's GTK platform theme the save dialog is GTK's own, which
        # on this machine (no icon theme, no image loaders) stops the
        # program; the dark walk is there for its pictures of chat mode and
        # the settings.
        if os.environ.get("QT_QPA_PLATFORMTHEME", "").startswith("gtk"):
            click(field)
            keys("Escape")
            wait_for("the search field emptied", lambda: text_of(field) == "", 10)
            return f"\"LOOP python\" left {TITLE!r} with the snippet {QUESTION!r}; no export under GTK's dialogs"

        keys("Down")
        keys("ctrl+e")
        dialogs = wait_for("the save dialog", lambda: run("xdotool", "search", "--onlyvisible", "--name",
                                                          "^Export as Markdown", check=False).split(), 15)
        title = run("xdotool", "getwindowname", dialogs[0]).strip()
        if title != "Export as Markdown (not encrypted)":
            fail(f"the save dialog is called {title!r}")
        # The dialog in the window manager's frame (the window it was put
        # in), whose title bar shows the dialog's title.
        window = dialogs[0]
        parent = re.search(r"Parent window id: (0x[0-9a-f]+)( \(the root window\))?",
                           run("xwininfo", "-tree", "-id", window))
        if parent and not parent.group(2):
            window = parent.group(1)
        info = run("xwininfo", "-id", window)
        box = [int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))
               for name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
        self.shot("export", tuple(box))
        keys("Return")
        path = os.path.join(self.root, "home", "Documents", TITLE + ".md")
        wait_for(f"{path} to be written", lambda: os.path.exists(path), 15)
        with open(path, encoding="utf-8") as exported:
            markdown = exported.read()
        if not markdown.startswith(f"# {TITLE}\n") or f"\n## User\n\n{QUESTION}\n" not in markdown or \
                f"\n## Assistant\n\n````markdown\n{REPLY}\n````\n" not in markdown:
            fail(f"the exported file reads {markdown!r}")
        mode = os.stat(path).st_mode & 0o777
        if mode != 0o600:
            fail(f"the exported file's mode is {mode:o}")

        click(field)
        wait_for("the search field to have the keyboard", lambda: field.getState().contains(pyatspi.STATE_FOCUSED), 10)
        keys("Escape")
        wait_for("the search field emptied", lambda: text_of(field) == "", 10)
        time.sleep(0.5)
        if self.program.process.poll() is not None:
            fail("Esc in the search field ended the program")
        return (f"\"LOOP python\" left {TITLE!r} with the snippet {QUESTION!r}; Ctrl+E: \"{title}\", saved "
                f"{os.path.basename(path)} (mode 600) with the question and the reply; Esc emptied the search")

    def sign_out(self):
        """Signs out in the settings dialog."""
        press(find_showing(self.app, "Settings", pyatspi.ROLE_PUSH_BUTTON))
        wait_for("the settings dialog", lambda: find_showing(self.app, "System prompt:", pyatspi.ROLE_TEXT), 15)
        press(wait_for('"Sign out"', lambda: find_showing(self.app, "Sign out", pyatspi.ROLE_PUSH_BUTTON), 10))
        # The dialog's button and the header's avatar are both called "Sign in".
        wait_for('"Sign in" in the dialog and the header',
                 lambda: len(find_all_showing(self.app, "Sign in", pyatspi.ROLE_PUSH_BUTTON)) == 2, 15)
        press(find_showing(self.app, "Close", pyatspi.ROLE_PUSH_BUTTON))
        wait_for("the dialog to close", lambda: find_showing(self.app, "System prompt:", pyatspi.ROLE_TEXT) is None, 10)
        for key in ("id_token", "refresh_token"):
            if keyring(key):
                fail(f"the {key} is still in the keyring")
        if enabled(find_showing(self.app, "Enter overlay", pyatspi.ROLE_PUSH_BUTTON)):
            fail('"Enter overlay" is still enabled after sign-out')
        return 'avatar "Sign in" again, both tokens gone from the keyring, "Enter overlay" disabled'

    def quit(self):
        """Quits with Esc."""
        self.focus_main_window()
        keys("Escape")
        try:
            code = self.program.process.wait(20)
        except subprocess.TimeoutExpired:
            fail("Esc did not end the program")
        if code != 0:
            fail(f"the program ended with exit code {code}")
        errors = [line for line in self.program.log().splitlines() if "ERROR" in line]
        if errors:
            fail("the log has errors:\n" + "\n".join(errors))
        return "exit code 0, no ERROR in the log"

    def close(self):
        self.program.stop()
        for process in reversed(self.helpers):
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
        self.devhost.stop()


STEPS = [
    ("start", Walk.start),
    ("sign in", Walk.sign_in),
    ("ask a question", Walk.ask),
    ("Consult Magic 8 Ball", Walk.magic_8_ball),
    ("settings", Walk.settings),
    ("overlay", Walk.overlay),
    ("Install now", Walk.install),
    ("restart", Walk.restart),
    ("search and export", Walk.search_and_export),
    ("sign out", Walk.sign_out),
    ("quit with Esc", Walk.quit),
]


def main():
    build = os.path.abspath(sys.argv[1])
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="varnu-walk-", ignore_cleanup_errors=True) as root:
        walk = Walk(build, root)

        def report():
            if SHOTS:
                subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "failed-step.png")], check=False)
            print("--- program output:\n" + walk.program.output() if walk.program.process else "", flush=True)
            print("--- log:\n" + walk.program.log(), flush=True)

        try:
            return run_steps(walk, STEPS, report)
        finally:
            walk.close()


if __name__ == "__main__":
    sys.exit(main())
