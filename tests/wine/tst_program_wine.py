#!/usr/bin/python3
"""The Windows package of the program, unpacked into a fresh Wine prefix and
run against devhost on an X display with a window manager.

Wine's windows are plain X windows with no accessibility tree, so the
program is driven with keys and clicks (xdotool), and checked through what
Windows itself reports (a small probe program reads the Credential Manager
and the window's styles and display affinity), the log in Wine's %TEMP%,
the files in the Documents folder and devhost's recorded requests.

usage: tst_program_wine.py <Linux build folder> <package zip> <wine_probe.exe> <write_conversation>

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
import zipfile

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

# Where a user clicks in the 800x600 chat window: the prompt field "Ask
# anything" above the footer, and "Enter overlay" in the header.
PROMPT_FIELD = (500, 533)
ENTER_OVERLAY = (255, 30)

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
    """The unpacked package, started with wine as a user starts varnu.exe."""

    def __init__(self, wine, folder):
        self.wine = wine
        self.folder = folder
        self.environment = dict(wine.environment)
        # Wine's notes about window functions it only stubs, among them
        # SetWindowDisplayAffinity, which the overlay check reads.
        self.environment["WINEDEBUG"] = "-all,fixme+win"
        self.process = None
        self.runs = 0
        self.output_path = None

    def write_release_environment(self, text):
        with open(os.path.join(self.folder, "assets", ".env.release"), "w", encoding="utf-8") as env:
            env.write(text)

    def start(self):
        self.runs += 1
        self.output_path = os.path.join(os.path.dirname(self.folder), f"program-{self.runs}.out")
        self.started = time.time()
        with open(self.output_path, "w", encoding="utf-8") as out:
            self.process = subprocess.Popen([WINE, os.path.join(self.folder, "varnu.exe")], cwd=self.folder,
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


class Walk:
    def __init__(self, build, package, probe, writer, root):
        self.root = root
        self.probe_exe = probe
        self.writer = writer
        self.devhost = Devhost(build, os.path.join(root, "devhost-state"), os.path.join(root, "devhost.log"))
        self.wine = Wine(root)
        folder = os.path.join(root, "app")
        with zipfile.ZipFile(package) as archive:
            archive.extractall(root)
            top = {name.split("/")[0] for name in archive.namelist()}
        if len(top) != 1:
            fail(f"the package has more than one top folder: {sorted(top)}")
        os.rename(os.path.join(root, top.pop()), folder)
        self.program = Program(self.wine, folder)
        self.window = None

    def probe(self, *arguments, check=True):
        status, output = self.wine.run(self.probe_exe, *arguments, check=False)
        if check and status != 0:
            fail(f"wine_probe {' '.join(arguments)} exited with {status}: {output.strip()}")
        return status, output.strip()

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
        run("xdotool", "windowactivate", "--sync", self.window, check=False)
        run("xdotool", "windowfocus", "--sync", self.window, check=False)
        time.sleep(0.3)

    def click_at(self, x, y):
        """A click at a point of the window's client area (800x600 in chat mode)."""
        run("xdotool", "mousemove", "--window", self.window, str(x), str(y), "click", "1")

    # ------------------------------------------------------------------
    # The steps

    def no_host(self):
        """Without a service host the program stops at once, with exit code 1."""
        self.program.write_release_environment("# no host\nVARNU_HOST=\n")
        self.program.start()
        status = self.program.wait(120)
        log = self.program.log()
        if status != 1:
            fail(f"exit code {status}, not 1; output: {self.program.output()[-1500:]}")
        if "ERROR: VARNU_HOST is empty." not in log:
            fail(f"the log does not say the host is empty: {log[-1500:]!r}")
        temp = self.wine.run("cmd", "/c", "echo %TEMP%")[1].strip()
        if not self.program.log_path().lower().startswith(self.wine.unix_path(temp).lower()):
            fail(f"the log {self.program.log_path()} is not in %TEMP% ({temp})")
        return f"exit code 1; the log in %TEMP% ({temp}) says \"ERROR: VARNU_HOST is empty.\""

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
        """The window, its size, the log's start-up lines and HTTPS to devhost."""
        self.program.write_release_environment(f"# The local devhost\nVARNU_HOST={self.devhost.host}\n")
        self.program.environment.update({
            "VARNU_EXTRA_CA_FILE": windows_path(self.devhost.ca),
            "VARNU_CATALOG_URL": f"https://{self.devhost.host}/downloads/_versions.json",
        })
        self.program.start()
        self.window = wait_for(f'the window "{TITLE}"', self.program.window, 120,
                               show=lambda: self.program.output()[-1500:])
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
        self.shot("chat")
        return (f"window \"{TITLE}\" with an 800x600 client area; the log in %TEMP% has the start-up lines; "
                "devhost served the catalog over HTTPS (Schannel, devhost's CA from VARNU_EXTRA_CA_FILE)")

    def ask(self, question, reply, expected_messages, history=None, title=None):
        """Asks a question through the prompt field; the answer is saved
        encrypted in the Documents folder under the Credential Manager's key.
        With a history, the service must receive exactly it before the
        question; with a title, the saved conversation must keep it."""
        self.devhost.control({"rules": [{"path": "/api/generate", "status": 200, "json": {"markdown": reply}}]})
        before = len(self.devhost.requests("/api/generate"))
        self.focus()
        self.click_at(*PROMPT_FIELD)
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
        self.click_at(*ENTER_OVERLAY)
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


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    build, package, probe, writer = (os.path.abspath(argument) for argument in sys.argv[1:])
    root = tempfile.mkdtemp(prefix="varnu-wine-")
    walk = None
    failed = False
    try:
        walk = Walk(build, package, probe, writer, root)
        steps = [
            ("no host", walk.no_host),
            ("signed in ahead", walk.sign_in_ahead),
            ("start-up", walk.start_up),
            ("a question answered and saved", lambda: walk.ask(QUESTION, REPLY, [QUESTION, REPLY])),
            ("the key in the Credential Manager", walk.key_in_credential_manager),
            ("Esc quits", walk.escape_quits),
            ("restart, the conversation read back", walk.restart_and_ask_again),
            ("overlay", walk.overlay),
            ("Ctrl+Esc hotkey", walk.hotkey_leaves_overlay),
            ("Esc quits", walk.escape_quits),
            ("a conversation written on Linux read back", walk.conversation_from_linux),
            ("Esc quits", walk.escape_quits),
        ]
        for name, step in steps:
            try:
                print(f"STEP {name}: ok {step()}", flush=True)
            except StepFailed as failure:
                print(f"STEP {name}: FAILED {failure}", flush=True)
                failed = True
                break
    except Exception:  # set-up that did not work: say where
        traceback.print_exc()
        failed = True
    finally:
        if walk:
            if failed:
                print("--- program output:\n" + (walk.program.output() if walk.program.output_path else ""))
                print("--- program log:\n" + walk.program.log()[-6000:])
            walk.program.stop()
            walk.wine.stop()
            walk.devhost.stop()
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
