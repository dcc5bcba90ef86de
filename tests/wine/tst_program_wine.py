#!/usr/bin/python3
"""The Windows program as a user meets it: the setup exe installed silently
into a fresh Wine prefix (/S /HOST= naming devhost), started from its
Start-menu shortcut's target, and walked through against devhost on an X
display with a window manager: sign-in through the system browser, a
question and its typed reply, the title, Magic 8 Ball, search, export
through the Windows save dialog, delete, overlay mode, the settings dialog
(a switch kept in the registry across a restart, sign-out).

Controls are found by their accessible names through Windows' own UI
Automation client (the probe's "uia" command walks the tree Qt's Windows
platform plug-in serves to Wine's uiautomationcore) and clicked at the
middle of the rectangle UI Automation gives; keys and clicks go to the X
server with xdotool. What Windows itself reports is read by a small probe
program (the Credential Manager, the window's styles and display affinity,
the shortcut's target), and the log in Wine's %TEMP%, the files in the
Documents folder, the registry and devhost's recorded requests are checked.

usage: tst_program_wine.py <Linux build folder> <setup.exe> <wine_probe.exe> <write_conversation>

write_conversation is the Linux build's conversation writer: the walk hands
a conversation it wrote, and its key, to the Windows program.

Prints "STEP <what>: ok ..." or "STEP <what>: FAILED <why>" per step and
exits non-zero at the first failed step. With VARNU_WINE_SCREENSHOTS=<folder>
pictures of the window and the overlay are saved there."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))

from atspi_support import StepFailed, fail, wait_for  # noqa: E402
from walk_support import (Devhost, conversation_files, decrypt_conversation, keys, logged_path,  # noqa: E402
                          read_text, run)

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
TITLE = "V\u0101rnu"
QUESTION = "Show me a loop in Python"
REPLY = "Here is a loop:\n\n```python\nfor n in range(3):\n    print(n)\n```"
SECOND_QUESTION = "And one that counts down"
SECOND_REPLY = "Count down with `range(3, 0, -1)`."
# A conversation written on Linux: a title the service gave it, and texts
# with line breaks, a code fence, quotation marks and non-ASCII letters.
LINUX_TITLE = "Wombats, from V\u0101rnu on Linux"
LINUX_MESSAGES = [
    {"role": "user", "markdown": "How do wombats dig? \"Fast\", I hear."},
    {"role": "model", "markdown": "With **strong claws**, caf\u00e9-fast:\n\n```text\ndig \u2192 tunnel\n```\n\nDone."},
]
THIRD_QUESTION = "And how deep are the tunnels"
THIRD_REPLY = "Up to 3 metres."
SHOTS = os.environ.get("VARNU_WINE_SCREENSHOTS") or None

# The title devhost gives a conversation (its question's first five words).
CHAT_TITLE = "Show me a loop in"
PREDICTION = "Signs point to yes."
USER = {"name": "Ada Lovelace", "email": "ada@example.com", "idProvider": "devhost"}
# What the search field is given: the question's words in other letter case.
SEARCH = "LOOP python"
EXPORT_DIALOG = "Export as Markdown (not encrypted)"
HERE = os.path.dirname(os.path.abspath(__file__))
PREFERENCES_KEY = "HKCU\\Software\\Varnu\\varnu"

# Where a user clicks in the 800x600 chat window, in its client area, and
# in the settings dialog, which opens centred over it. Wine 8's UI
# Automation client reads a window's root element from Qt but cannot reach
# the elements inside it (see Uia), so the walk finds the program's windows
# by their accessible names and clicks the controls inside them here: the
# one table of fixed click points of the walk, by the controls' accessible
# names.
PROMPT_FIELD = (490, 533)
ENTER_OVERLAY = (254, 28)
CLICK_POINTS = {
    "Settings": (31, 28),
    "Enter overlay": ENTER_OVERLAY,
    "Consult Magic 8 Ball": (518, 28),
    "Sign in": (763, 28),  # the avatar; "Account" once signed in
    "Search chats": (156, 84),
    "Ask anything": PROMPT_FIELD,
    # The settings dialog's controls.
    "Sign out": (377, 126),  # right of the account's name and e-mail address
    "Auto snapshot": (166, 185),
    "Close": (635, 98),
}

# UI Automation's control type of a window, as Windows numbers it.
UIA_WINDOW = 50032

# Window styles as Windows defines them.
WS_CAPTION = 0x00C00000
WS_EX_TOPMOST = 0x00000008
WS_EX_TRANSPARENT = 0x00000020
WS_EX_LAYERED = 0x00080000
WDA_EXCLUDEFROMCAPTURE = 0x11


def windows_path(path):
    """The path as a Windows program under Wine names it (drive Z: is /)."""
    return "Z:" + path.replace("/", "\\")


class Wine:
    """A fresh prefix of its own, Windows 10, without Mono and Gecko."""

    def __init__(self, root):
        self.prefix = os.path.join(root, "prefix")
        self.home = os.path.join(root, "home")
        os.makedirs(self.home)
        self.environment = dict(os.environ)
        self.environment.update({"WINEPREFIX": self.prefix, "WINEDEBUG": "-all", "HOME": self.home,
                                 "WINEDLLOVERRIDES": "mscoree,mshtml="})
        self.run("wineboot", "-i", timeout=180)
        self.run("reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d", "win10", "/f")
        subprocess.run([WINESERVER, "-w"], env=self.environment, timeout=120)

    def run(self, *arguments, timeout=60, check=True):
        done = subprocess.run([WINE, *arguments], env=self.environment, capture_output=True, timeout=timeout)
        output = done.stdout.decode("utf-8", errors="replace")
        if check and done.returncode != 0:
            fail(f"wine {' '.join(arguments)} exited with {done.returncode}: {output.strip()} "
                 f"{done.stderr.decode('utf-8', errors='replace').strip()[-500:]}")
        return done.returncode, output

    def user_folder(self):
        users = [path for path in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*"))
                 if os.path.basename(path) != "Public"]
        if len(users) != 1:
            fail(f"expected one user folder in the prefix, found {users}")
        return users[0]

    def unix_path(self, path):
        """Where a path on drive C: of the prefix is on this machine."""
        if not path[:3].upper() == "C:\\":
            fail(f"{path} is not on drive C:")
        return os.path.join(self.prefix, "drive_c", *path[3:].split("\\"))

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.environment, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=self.environment, timeout=60)


class Program:
    """The program's folder (the installed copy or an unpacked package),
    started with wine as a user starts varnu.exe; with executable, the
    Windows path a shortcut names, that path is started."""

    def __init__(self, wine, folder, executable=None):
        self.wine = wine
        self.folder = folder
        self.executable = executable
        self.environment = dict(wine.environment)
        # Wine's notes about window functions it only stubs, among them
        # SetWindowDisplayAffinity, which the overlay check reads.
        self.environment["WINEDEBUG"] = "-all,fixme+win"
        self.process = None
        self.runs = 0
        self.output_path = None

    def release_environment_path(self):
        return os.path.join(self.folder, "assets", ".env.release")

    def write_release_environment(self, text):
        with open(self.release_environment_path(), "w", encoding="utf-8") as env:
            env.write(text)

    def release_environment(self):
        return read_text(self.release_environment_path())

    def start(self):
        self.runs += 1
        self.output_path = os.path.join(os.path.dirname(self.folder), f"program-{self.runs}.out")
        self.started = time.time()
        with open(self.output_path, "w", encoding="utf-8") as out:
            self.process = subprocess.Popen([WINE, self.executable or os.path.join(self.folder, "varnu.exe")],
                                            cwd=self.folder,
                                            env=self.environment, stdout=out, stderr=subprocess.STDOUT)

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            fail(f"the program did not end within {timeout} s")

    def output(self):
        return read_text(self.output_path)

    def log_path(self):
        """This run's log, as the program names it on start (in %TEMP%)."""
        path = logged_path(self.output())
        return self.wine.unix_path(path) if path else None

    def log(self):
        return read_text(self.log_path())

    def window(self):
        """The X window of the program's main window, once it is showing."""
        found = run("xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$", check=False).split()
        return found[0] if found else None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)


class Uia:
    """The program's windows as UI Automation serves them to a Windows
    client: the probe asks each visible top-level window of the program
    for its root element (UiaNodeFromHandle) and reads its properties
    (UiaGetPropertyValue): control type, accessible name, enabled and focus
    states, automation id.

    Under Wine 8 that is as far as UI Automation reaches: the root element
    of each window Qt serves (the main window "Vārnu", the dialog
    "Settings"), whose name, control type, enabled and focus states and
    automation id read back; the bounding rectangle, value and toggle state
    are property ids Wine's UiaGetPropertyValue does not know ("No type
    info"), and UiaNavigate and UiaNodeFromFocus, the ways to any element
    below the root, do not return for a window of another process. MSAA
    gives no more: Qt 6 serves no IAccessible, and oleacc's stand-in
    window object has no children. So the walk reads windows here, at
    depth 0, and clicks the controls inside them at CLICK_POINTS."""

    def __init__(self, probe):
        self.probe = probe

    def windows(self, title=TITLE):
        """The root elements of the program's visible windows, or []."""
        status, output = self.probe("uia", title, "0", check=False)
        if status != 0:
            return []
        elements = []
        for line in output.splitlines():
            try:
                elements.append(json.loads(line))
            except ValueError:
                continue
        return elements

    def window(self, name, title=TITLE):
        return next((element for element in self.windows(title) if element["name"] == name), None)

    def names(self, title=TITLE):
        return [element["name"] for element in self.windows(title)]


class Walk:
    def __init__(self, build, setup, probe, writer, root):
        self.root = root
        self.setup = setup
        self.probe_exe = probe
        self.writer = writer
        self.devhost = Devhost(build, os.path.join(root, "devhost-state"), os.path.join(root, "devhost.log"))
        self.wine = Wine(root)
        self.uia = Uia(self.probe)
        self.program = None
        self.window = None
        self.trace = os.path.join(root, "browser-trace.jsonl")

    def probe(self, *arguments, check=True):
        status, output = self.wine.run(self.probe_exe, *arguments, check=False)
        if check and status != 0:
            fail(f"wine_probe {' '.join(arguments)} exited with {status}: {output.strip()}")
        return status, output.strip()

    def step_failed(self):
        """Called once a step has failed, before the report."""

    def report_failure(self):
        """What the program printed and logged, and the browser's trace."""
        if self.program:
            print("--- program output:\n" + self.program.output())
            print("--- program log:\n" + self.program.log()[-6000:])
        print("--- browser trace:\n" + read_text(self.trace))

    def stop(self):
        if self.program:
            self.program.stop()
        self.wine.stop()
        self.devhost.stop()

    def window_facts(self):
        facts = {}
        for field in self.probe("window", TITLE)[1].split():
            name, value = field.split("=", 1)
            facts[name] = value
        return facts

    def shot(self, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            run("import", "-window", "root", os.path.join(SHOTS, f"wine-{name}.png"))

    def focus(self):
        # Overlay mode and back re-creates the native window: find it afresh.
        self.window = self.program.window() or self.window
        run("xdotool", "windowactivate", "--sync", self.window, check=False)
        run("xdotool", "windowfocus", "--sync", self.window, check=False)
        time.sleep(0.3)

    def click_at(self, x, y):
        """A click at a point of the window's client area (800x600 in chat mode)."""
        self.window = self.program.window() or self.window
        run("xdotool", "mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def click_control(self, name):
        """A click on the control of that accessible name, at its point in
        CLICK_POINTS (the main window's client area)."""
        self.click_at(*CLICK_POINTS[name])

    # ------------------------------------------------------------------
    # The steps

    def install(self):
        """The setup exe, silent with /HOST=devhost, into the fresh prefix;
        the Start-menu shortcut names the installed varnu.exe, which the walk
        starts from then on, and the installed .env.release names devhost."""
        self.wine.run(self.setup, "/S", f"/HOST={self.devhost.host}", timeout=300)
        subprocess.run([WINESERVER, "-w"], env=self.wine.environment, timeout=120)
        user = self.wine.user_folder()
        shortcut = os.path.join(user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                                f"{TITLE}.lnk")
        if not os.path.isfile(shortcut):
            fail(f"no Start-menu shortcut {shortcut}")
        target = self.probe("shortcut", windows_path(shortcut))[1]
        if not target.lower().endswith("\\varnu.exe"):
            fail(f"the shortcut's target is {target!r}")
        folder = os.path.dirname(self.wine.unix_path(target))
        expected = os.path.join(user, "AppData", "Local", "Programs", "Varnu")
        if os.path.realpath(folder) != os.path.realpath(expected):
            fail(f"the shortcut names {folder}, not the per-user installation folder {expected}")
        self.program = Program(self.wine, folder, executable=target)
        self.use_browser_stand_in()
        self.program.environment.update({
            "VARNU_EXTRA_CA_FILE": windows_path(self.devhost.ca),
            "VARNU_CATALOG_URL": f"https://{self.devhost.host}/downloads/_versions.json",
            # The system browser: Wine hands a web address to winebrowser,
            # which runs xdg-open, which runs the default handler of https
            # addresses (use_browser_stand_in) or else $BROWSER.
            "BROWSER": os.path.join(HERE, "signin-page-follower.py"),
            "VARNU_TEST_CA_FILE": self.devhost.ca,
            "VARNU_TEST_BROWSER_TRACE": self.trace,
        })
        host = re.search(r"^VARNU_HOST=(.*?)\r?$", self.program.release_environment(), re.MULTILINE)
        if not host or host.group(1) != self.devhost.host:
            fail(f"the installed .env.release reads {self.program.release_environment()!r}")
        return f"installed into {os.path.relpath(folder, self.wine.prefix)}; the shortcut's target is {target}"

    def use_browser_stand_in(self):
        """The host's default browser, as a user sets it: xdg-open's handler
        of https addresses in the fresh home folder is the stand-in."""
        home = self.wine.home
        applications = os.path.join(home, ".local", "share", "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "varnu-test-browser.desktop"), "w", encoding="utf-8") as entry:
            entry.write("[Desktop Entry]\nType=Application\nName=Sign-in page follower\n"
                        f"Exec={os.path.join(HERE, 'signin-page-follower.py')} %u\n"
                        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        with open(os.path.join(home, ".config", "mimeapps.list"), "w", encoding="utf-8") as defaults:
            defaults.write("[Default Applications]\nx-scheme-handler/http=varnu-test-browser.desktop\n"
                           "x-scheme-handler/https=varnu-test-browser.desktop\n")
        self.program.environment.update({"XDG_CONFIG_HOME": os.path.join(home, ".config"),
                                         "XDG_DATA_HOME": os.path.join(home, ".local", "share")})

    def no_host(self):
        """Without a service host the program stops at once, with exit code 1."""
        installed = self.program.release_environment()
        self.program.write_release_environment("# no host\nVARNU_HOST=\n")
        try:
            self.program.start()
            status = self.program.wait(120)
        finally:
            self.program.write_release_environment(installed)
        log = self.program.log()
        if status != 1:
            fail(f"exit code {status}, not 1; output: {self.program.output()[-1500:]}")
        if "ERROR: VARNU_HOST is empty." not in log:
            fail(f"the log does not say the host is empty: {log[-1500:]!r}")
        temp = self.wine.run("cmd", "/c", "echo %TEMP%")[1].strip()
        if not self.program.log_path().lower().startswith(self.wine.unix_path(temp).lower()):
            fail(f"the log {self.program.log_path()} is not in %TEMP% ({temp})")
        return f"exit code 1; the log in %TEMP% ({temp}) says \"ERROR: VARNU_HOST is empty.\""

    def restart(self):
        """A fresh start in chat mode, its window the 800x600 the click
        points are measured in."""
        self.start_program()
        facts = wait_for("the window's facts", lambda: self.window_facts(), 30)
        if facts["client"] != "800x600":
            fail(f"the window's client area is {facts['client']}, not 800x600")
        return f"window \"{TITLE}\" with an 800x600 client area"

    def start_program(self):
        self.program.start()
        self.window = wait_for(f'the window "{TITLE}"', self.program.window, 120,
                               show=lambda: self.program.output()[-1500:])

    def sign_in_ahead(self):
        """A user signed in earlier: tokens in the Credential Manager, the
        identity in the registry, as a finished sign-in leaves them."""
        tokens = self.devhost.control({"issueTokens": True})
        self.probe("cred-write", "varnu/id_token", tokens["idToken"])
        self.probe("cred-write", "varnu/refresh_token", tokens["refreshToken"])
        for name, value in (("id_provider", "devhost"), ("email", "ada@example.com"), ("name", "Ada Lovelace")):
            self.wine.run("reg", "add", "HKCU\\Software\\Varnu\\varnu", "/v", name, "/d", value, "/f")
        return "tokens written with CredWriteW, identity under HKCU\\Software\\Varnu\\varnu"

    def start_up(self):
        """The window, its size, the log's start-up lines and HTTPS to devhost;
        nobody is signed in yet: the header's avatar offers "Sign in" and
        the two buttons that need an account are disabled (which only a
        picture shows under Wine: see Uia)."""
        self.start_program()
        facts = wait_for("the window's facts", lambda: self.window_facts(), 30)
        if facts["client"] != "800x600":
            fail(f"the window's client area is {facts['client']}, not 800x600")
        if facts["caption"] != "1" or facts["topmost"] != "0":
            fail(f"a chat-mode window with a caption, not topmost, was expected: {facts}")
        wait_for("the catalog fetched over HTTPS",
                 lambda: self.devhost.requests("/downloads/_versions.json"), 60,
                 show=lambda: self.program.log()[-2000:])
        log = self.program.log()
        for line in ("Logger initialized", "OS is windows", f"environment.varnuHost = {self.devhost.host}"):
            if line not in log:
                fail(f"the log lacks {line!r}: {log[-2000:]!r}")
        root = wait_for("the main window's UI Automation element", lambda: self.uia.window(TITLE), 30,
                        show=self.uia.names)
        if root["type"] != UIA_WINDOW or not root["enabled"] or root["id"] != "mainWindow":
            fail(f"UI Automation reads the main window as {root}")
        self.shot("chat")
        return (f"window \"{TITLE}\" with an 800x600 client area; the log in %TEMP% has the start-up lines; "
                "devhost served the catalog over HTTPS (Schannel, devhost's CA from VARNU_EXTRA_CA_FILE); "
                f"UI Automation: a window element \"{TITLE}\", enabled, automation id {root['id']}")

    def browser_trace(self):
        entries = []
        for line in read_text(self.trace).splitlines():
            entries.append(json.loads(line))
        return entries

    def sign_in(self):
        """The avatar "Sign in" opens the sign-in page in the system browser
        (Wine's winebrowser hands it to xdg-open and the stand-in browser),
        which follows it back to the loopback listener: the tokens land in
        the Credential Manager, the identity in the registry."""
        self.devhost.control({"user": USER})
        self.focus()
        self.click_control("Sign in")
        done = wait_for("the browser back at the loopback listener",
                        lambda: next((entry for entry in self.browser_trace() if "done" in entry or "failed" in entry),
                                     None), 90, show=lambda: (self.browser_trace(), self.program.log()[-1500:]))
        if "failed" in done:
            fail(f"the stand-in browser failed: {done['failed']}; trace {self.browser_trace()}")
        pages = self.browser_trace()
        opened = pages[0]["given"]
        logged = re.search(rf"Opening the page (https://{re.escape(self.devhost.host)}\?mode=signin&port=(\d+)) "
                           "for sign-in...", self.program.log())
        if not logged:
            fail(f"the log does not name the sign-in page: {self.program.log()[-2000:]!r}")
        page, port = logged.groups()
        # Wine's winebrowser hands the address on in its canonical form, in
        # which an empty path is "/".
        if opened not in (page, page.replace("?", "/?", 1)):
            fail(f"the program opened {page}, the browser was given {opened!r}")
        if not done["done"].startswith(f"http://127.0.0.1:{port}/?"):
            fail(f"the browser ended at {done['done']!r}, not the listener on port {port}")
        if "Login successful. You can close this tab." not in pages[-2].get("text", ""):
            fail(f"the listener answered {pages[-2]}")
        tokens = {}
        for target in ("varnu/id_token", "varnu/refresh_token"):
            tokens[target] = wait_for(f"{target} in the Credential Manager",
                                      lambda target=target: (lambda r: r[1] if r[0] == 0 else None)(
                                          self.probe("cred-read", target, check=False)), 30)
        email = self.preference("email")
        if email != USER["email"]:
            fail(f"the registry holds the e-mail {email!r}")
        log = self.program.log()
        for line in ("Saved the tokens locally", "Brought our app back to the front", "Done with callGetUserInfo()"):
            if line not in log:
                fail(f"the log lacks {line!r}: {log[-2000:]!r}")
        for target, token in tokens.items():
            if token in log or token in read_text(self.trace):
                fail(f"{target} is in the log or the browser's trace")
        return (f"the program opened {page}, the browser was handed {opened}, followed the page to the listener on port {port} "
                f"(\"Login successful\"); {', '.join(tokens)} in the Credential Manager, neither in the log; "
                f"e-mail {email} under {PREFERENCES_KEY}")

    def preference(self, name):
        """A value of the program's preference store in the registry, or None."""
        status, output = self.wine.run("reg", "query", PREFERENCES_KEY, "/v", name, check=False)
        found = re.search(rf"^\s*{re.escape(name)}\s+REG_\w+\s+(.*?)\s*$", output, re.MULTILINE)
        return found.group(1) if status == 0 and found else None

    def ask(self, question, reply, expected_messages, history=None, title=None):
        """Asks a question through the prompt field; the answer is saved
        encrypted in the Documents folder under the Credential Manager's key.
        With a history, the service must receive exactly it before the
        question; with a title, the saved conversation must keep it."""
        self.devhost.control({"rules": [{"path": "/api/generate", "status": 200, "json": {"markdown": reply}}]})
        before = len(self.devhost.requests("/api/generate"))
        self.focus()
        self.click_control("Ask anything")
        time.sleep(0.3)
        run("xdotool", "type", "--delay", "30", question)
        keys("Return")
        wait_for("the question at devhost", lambda: len(self.devhost.requests("/api/generate")) > before, 60,
                 show=lambda: self.program.log()[-2000:])
        sent = json.loads(self.devhost.last_body("/api/generate"))
        if sent["messages"][-1] != {"role": "user", "markdown": question}:
            fail(f"devhost received {sent['messages']}")
        if history is not None and sent["messages"] != history + [{"role": "user", "markdown": question}]:
            fail(f"devhost received {sent['messages']}, not the conversation so far and the question")

        documents = os.path.join(self.wine.user_folder(), "Documents")

        def saved():
            files = glob.glob(os.path.join(documents, "**", "*.chat"), recursive=True)
            if len(files) != 1:
                return None
            try:
                conversation = decrypt_conversation(files[0], self.key())
            except (StepFailed, ValueError, KeyError):
                return None
            texts = [message.get("markdown") for message in conversation.get("messages", [])]
            return (files[0], texts, conversation) if texts == expected_messages else None

        path, texts, conversation = wait_for(
            "the conversation saved with the answer", saved, 60,
            show=lambda: glob.glob(os.path.join(documents, "**", "*"), recursive=True))
        if title is not None and conversation.get("title") != title:
            fail(f"the saved conversation's title is {conversation.get('title')!r}, not {title!r}")
        return f"{os.path.relpath(path, self.wine.prefix)} decrypts with openssl to {len(texts)} messages"

    def key(self):
        status, text = self.probe("cred-read", "varnu/chat_encryption_key", check=False)
        if status != 0:
            fail(f"no conversation key in the Credential Manager: {text}")
        return text

    def key_in_credential_manager(self):
        """The conversation key is a credential, and in no file in the clear."""
        key = self.key()
        targets = self.probe("cred-list", "varnu/*")[1].split()
        if sorted(targets) != ["varnu/chat_encryption_key", "varnu/id_token", "varnu/refresh_token"]:
            fail(f"the Credential Manager holds {targets}")
        found = run("grep", "-rlF", "--", key, os.path.join(self.wine.prefix, "drive_c", "users"),
                    *glob.glob(os.path.join(self.wine.prefix, "*.reg")), check=False).split()
        if found:
            fail(f"the key is in the clear in {found}")
        return "credentials " + ", ".join(targets) + "; the key is in no file of the prefix in the clear"

    def question_answered_and_named(self):
        """A question from the prompt field: the answer is saved, and the
        service's title for the new conversation with it."""
        saved = self.ask(QUESTION, REPLY, [QUESTION, REPLY])
        if not self.devhost.requests("/api/namechat"):
            fail("the conversation was never named by the service")
        named = self.ask_saved_title(CHAT_TITLE)
        return f"{saved}; named {named!r} by the service"

    def ask_saved_title(self, title):
        documents = os.path.join(self.wine.user_folder(), "Documents")

        def named():
            files = conversation_files(documents)
            if len(files) != 1:
                return None
            try:
                return decrypt_conversation(files[0], self.key()).get("title") == title and title
            except (StepFailed, ValueError, KeyError):
                return None
        return wait_for(f"the conversation saved under the title {title!r}", named, 30)

    def magic_8_ball(self):
        """"Consult Magic 8 Ball" asks devhost once and takes its answer (the
        notice that shows it is no window of its own, so UI Automation under
        Wine cannot read it: the picture shows it)."""
        before = len(self.devhost.requests("/api/predict"))
        self.devhost.control({"rules": [{"path": "/api/predict", "status": 200, "json": {"prediction": PREDICTION}}]})
        self.focus()
        self.click_control("Consult Magic 8 Ball")
        line = f"_callPredict: {PREDICTION}"
        wait_for(f"the log line {line!r}", lambda: line in self.program.log(), 20,
                 show=lambda: self.program.log()[-1500:])
        if len(self.devhost.requests("/api/predict")) != before + 1:
            fail("not exactly one /api/predict request")
        self.shot("magic-8-ball")
        return f'one /api/predict request; the log says "{line}"'

    def search_and_export(self):
        """"Search chats" narrows the sidebar to the conversation; Ctrl+E on
        it opens the Windows save dialog, whose Save writes the Markdown into
        the Documents folder; Esc in the search field leaves the program
        running."""
        self.focus()
        self.click_control("Search chats")
        time.sleep(0.3)
        run("xdotool", "type", "--delay", "30", SEARCH)
        time.sleep(0.5)
        self.shot("search")
        keys("Down")
        keys("ctrl+e")
        dialogs = wait_for("the save dialog", lambda: run("xdotool", "search", "--onlyvisible", "--name",
                                                          f"^{re.escape(EXPORT_DIALOG)}$", check=False).split(), 30)
        self.shot("export")
        run("xdotool", "windowactivate", "--sync", dialogs[0], check=False)
        keys("Return")
        path = os.path.join(self.wine.user_folder(), "Documents", CHAT_TITLE + ".md")
        wait_for(f"{path} to be written", lambda: os.path.exists(path), 30)
        with open(path, encoding="utf-8") as exported:
            markdown = exported.read()
        if not markdown.startswith(f"# {CHAT_TITLE}\n") or f"\n## User\n\n{QUESTION}\n" not in markdown or \
                f"\n## Assistant\n\n````markdown\n{REPLY}\n````\n" not in markdown:
            fail(f"the exported file reads {markdown!r}")
        self.focus()
        self.click_control("Search chats")
        keys("Escape")
        time.sleep(0.5)
        if self.program.process.poll() is not None:
            fail("Esc in the search field ended the program")
        return (f"\"{SEARCH}\" typed into the search field; Down and Ctrl+E on {CHAT_TITLE!r} opened the Windows save dialog \"{EXPORT_DIALOG}\", "
                f"Enter saved Documents\\{os.path.basename(path)} with the question and the reply; "
                "Esc in the search field left the program running")

    def delete_conversation(self):
        """Delete on the sidebar's one conversation removes its file from the
        Documents folder."""
        documents = os.path.join(self.wine.user_folder(), "Documents")
        before = conversation_files(documents)
        if len(before) != 1:
            fail(f"expected one conversation file, found {before}")
        self.focus()
        self.click_control("Search chats")
        time.sleep(0.3)
        keys("Down")
        keys("Delete")
        wait_for("its file gone", lambda: not conversation_files(documents), 20,
                 show=lambda: conversation_files(documents))
        return f"Down from the search field to the entry, Delete: {os.path.basename(before[0])} removed"

    def open_settings(self):
        self.focus()
        self.click_control("Settings")
        return wait_for('the window "Settings"', lambda: self.uia.window("Settings"), 20, show=self.uia.names)

    def close_settings(self):
        self.click_control("Close")
        wait_for('the window "Settings" closed', lambda: self.uia.window("Settings") is None, 20,
                 show=self.uia.names)

    def toggle_auto_snapshot(self, stored):
        self.click_control("Auto snapshot")
        wait_for(f"is_auto_snapping={stored} in the registry", lambda: self.preference("is_auto_snapping") == stored,
                 20, show=lambda: self.preference("is_auto_snapping"))

    def settings_switch_kept(self):
        """The settings dialog, found by its accessible name; "Auto snapshot"
        switched on is stored in the registry at once; after a restart the
        dialog shows it on (a click turns it off again, stored at once)."""
        dialog = self.open_settings()
        if self.preference("is_auto_snapping") not in (None, "false"):
            fail(f"is_auto_snapping starts as {self.preference('is_auto_snapping')!r}")
        self.toggle_auto_snapshot("true")
        self.shot("settings")
        self.close_settings()
        self.escape_quits()
        self.start_program()
        if self.preference("is_auto_snapping") != "true":
            fail(f"after the restart is_auto_snapping is {self.preference('is_auto_snapping')!r}")
        self.open_settings()
        self.toggle_auto_snapshot("false")
        self.close_settings()
        return (f"UI Automation: a window \"Settings\" (automation id {dialog['id']}); Auto snapshot on: "
                f"is_auto_snapping=true under {PREFERENCES_KEY}; after a restart its box shown on: one click "
                "stored false")

    def sign_out(self):
        """"Sign out" in the settings dialog removes both tokens from the
        Credential Manager and the identity from the registry."""
        self.open_settings()
        self.click_control("Sign out")
        wait_for("the tokens gone from the Credential Manager",
                 lambda: self.probe("cred-list", "varnu/*")[1].split() == ["varnu/chat_encryption_key"], 20,
                 show=lambda: self.probe("cred-list", "varnu/*")[1])
        wait_for("the e-mail gone from the registry", lambda: self.preference("email") is None, 20)
        self.shot("signed-out")
        self.close_settings()
        return ("the Credential Manager holds only varnu/chat_encryption_key; no e-mail under "
                f"{PREFERENCES_KEY}")

    def escape_quits(self):
        self.focus()
        keys("Escape")
        status = self.program.wait(60)
        if status != 0:
            fail(f"exit code {status} after Esc")
        return "exit code 0"

    def restart_and_ask_again(self):
        """After a restart the conversation is read back: the next question
        goes into it, and the file then holds all four messages."""
        self.program.start()
        self.window = wait_for(f'the window "{TITLE}"', self.program.window, 120)
        time.sleep(1)
        return self.ask(SECOND_QUESTION, SECOND_REPLY, [QUESTION, REPLY, SECOND_QUESTION, SECOND_REPLY])

    def conversation_from_linux(self):
        """A conversation written by the Linux build's store, its file put in
        the Documents folder and its key in the Credential Manager as the
        Windows program keeps it (CredWriteW, replacing the program's own):
        the Windows program reads it at start, selects it, sends it whole
        with the next question and saves it under its title and identifier.
        The Windows program's own earlier files make way, since the key they
        were written under is gone."""
        done = subprocess.run([self.writer, os.path.join(self.root, "linux")], capture_output=True, text=True,
                              timeout=60, input=json.dumps({"title": LINUX_TITLE, "messages": LINUX_MESSAGES}))
        if done.returncode != 0:
            fail(f"write_conversation exited with {done.returncode}: {done.stdout} {done.stderr}")
        written = json.loads(done.stdout)
        documents = os.path.join(self.wine.user_folder(), "Documents")
        earlier = conversation_files(documents)
        if not earlier:
            fail(f"the Windows program saved no conversation in {documents}")
        chats = os.path.dirname(earlier[0])
        for path in earlier:
            os.remove(path)
        shutil.copy(written["file"], chats)
        self.probe("cred-write", "varnu/chat_encryption_key", written["key"])

        self.program.start()
        self.window = wait_for(f'the window "{TITLE}"', self.program.window, 120)
        time.sleep(1)
        texts = [message["markdown"] for message in LINUX_MESSAGES]
        saved = self.ask(THIRD_QUESTION, THIRD_REPLY, texts + [THIRD_QUESTION, THIRD_REPLY], history=LINUX_MESSAGES,
                         title=LINUX_TITLE)
        names = [os.path.basename(path) for path in conversation_files(documents)]
        if names != [written["id"] + ".chat"]:
            fail(f"the Documents folder holds {names}, not the Linux conversation's file alone")
        if "Cannot read the corrupted chat file" in self.program.log():
            fail(f"the program could not read a conversation file: {self.program.log()[-2000:]!r}")
        if self.key() != written["key"]:
            fail("the program replaced the conversation key planted in the Credential Manager")
        return (f"the Linux conversation \"{LINUX_TITLE}\" read back: its {len(LINUX_MESSAGES)} messages sent "
                f"before the question; {saved}, title and key unchanged")

    def overlay(self):
        """Enter overlay: the program's own plug-in asks Windows to keep the
        window out of screen capture, and the window is frameless, topmost
        and transparent for input.

        Wine accepts SetWindowDisplayAffinity without keeping the affinity
        (GetWindowDisplayAffinity then reads 0), so where it reads 0 the call
        itself is checked in Wine's trace of its window functions, which
        names the window and the affinity asked for."""
        self.focus()
        self.click_control("Enter overlay")
        facts = wait_for("the overlay's window", lambda: (lambda f: f if f["topmost"] == "1" else None)(
            self.window_facts()), 30, show=self.window_facts)
        handle = int(facts["hwnd"], 16)

        def affinity_asked():
            if int(self.window_facts()["affinity"], 16) == WDA_EXCLUDEFROMCAPTURE:
                return "read back with GetWindowDisplayAffinity"
            for window, affinity in re.findall(r"SetWindowDisplayAffinity \((?:0x)?([0-9a-fA-F]+), (\d+)\)",
                                               self.program.output()):
                if int(window, 16) == handle and int(affinity) == WDA_EXCLUDEFROMCAPTURE:
                    return "asked of Windows for this window (Wine's trace; Wine does not keep it)"
            return None

        how = wait_for("SetWindowDisplayAffinity(window, WDA_EXCLUDEFROMCAPTURE)", affinity_asked, 30,
                       show=lambda: [line for line in self.program.output().splitlines() if "Affinity" in line])
        facts = self.window_facts()
        problems = []
        if facts["caption"] != "0":
            problems.append("the window has a caption")
        for flag in ("topmost", "transparent", "layered"):
            if facts[flag] != "1":
                problems.append(f"the window is not {flag}")
        if problems:
            fail("; ".join(problems) + f" ({facts})")
        self.shot("overlay")
        return (f"display affinity 0x11 (WDA_EXCLUDEFROMCAPTURE) for window {facts['hwnd']}: {how}; no caption; "
                f"WS_EX_TOPMOST, WS_EX_TRANSPARENT, WS_EX_LAYERED (exstyle {facts['exstyle']}); "
                f"client {facts['client']}")

    def hotkey_leaves_overlay(self):
        """Ctrl+Esc, a system-wide hotkey (RegisterHotKey), leaves overlay mode."""
        self.focus()
        keys("ctrl+Escape")
        facts = wait_for("the window back in chat mode", lambda: (lambda f: f if f["topmost"] == "0" else None)(
            self.window_facts()), 30, show=self.window_facts)
        return f"back in chat mode: caption {facts['caption']}, topmost {facts['topmost']}"


def run_walk(prefix, make_walk, steps_of):
    """Runs a walk's steps in a fresh folder: make_walk(root) sets it up,
    steps_of(walk) names its steps in order. Prints a STEP line per step,
    stops at the first that fails and then prints what the walk reports of
    it; stops the walk's processes and exits with 1 when anything failed."""
    root = tempfile.mkdtemp(prefix=prefix)
    walk = None
    failed = False
    try:
        walk = make_walk(root)
        for name, step in steps_of(walk):
            try:
                print(f"STEP {name}: ok {step()}", flush=True)
            except StepFailed as failure:
                print(f"STEP {name}: FAILED {failure}", flush=True)
                walk.step_failed()
                failed = True
                break
    except Exception:  # set-up that did not work: say where
        traceback.print_exc()
        failed = True
    finally:
        if walk:
            if failed:
                walk.report_failure()
            walk.stop()
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if failed else 0)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    build, setup, probe, writer = (os.path.abspath(argument) for argument in sys.argv[1:])
    run_walk("varnu-wine-", lambda root: Walk(build, setup, probe, writer, root), lambda walk: [
        ("installed silently", walk.install),
        ("no host", walk.no_host),
        ("start-up, signed out", walk.start_up),
        ("sign-in through the system browser", walk.sign_in),
        ("a question answered, saved and named", walk.question_answered_and_named),
        ("the key in the Credential Manager", walk.key_in_credential_manager),
        ("Magic 8 Ball", walk.magic_8_ball),
        ("search and export", walk.search_and_export),
        ("Esc quits", walk.escape_quits),
        ("restart, the conversation read back", walk.restart_and_ask_again),
        ("overlay", walk.overlay),
        ("Ctrl+Esc hotkey", walk.hotkey_leaves_overlay),
        ("Esc quits", walk.escape_quits),
        ("restart", walk.restart),
        ("settings: a switch kept after restart", walk.settings_switch_kept),
        ("Esc quits", walk.escape_quits),
        ("a conversation written on Linux read back", walk.conversation_from_linux),
        ("delete", walk.delete_conversation),
        ("sign-out", walk.sign_out),
        ("Esc quits", walk.escape_quits),
    ])


if __name__ == "__main__":
    main()
