#!/usr/bin/python3
"""The installed Windows program's update, upgrade and uninstall under Wine,
against devhost, in one fresh prefix:

- an older installation (version 1.0.0, with one file the newer version no
  longer ships) installed silently with /HOST=, signed in ahead, a
  conversation added through the window;
- a silent install while the program runs ends with exit code 3 and
  changes nothing;
- a catalog whose SHA-256 for the newer build is wrong: "Install now"
  refuses, the download is removed and the program keeps running;
- the catalog devhost publishes (the installer's real SHA-256): the
  installer downloaded into %TEMP%\\varnuai_*, "Install now" logs the
  controller's lines and runs it; the program ends, the installer waits for
  it, upgrades to 1.0.1 and starts the program again; the file the newer
  version does not ship is gone; the conversation, the credentials, the
  settings and the service host are kept, and the conversation reads back;
- the silent uninstaller: the program, its shortcut and its entry gone, the
  conversation and credentials kept.

The two installers are made from the package's own files with
scripts/make-windows-installer.sh: the "older" one with an extra file and
version 1.0.0, the newer one as version 1.0.1. The program inside both is
the same build; the catalog offers build 2 over its build 1.

Wine's windows have no accessibility tree, so the footer's "Install now"
button, whose place depends on the texts before it, is found by clicking
along the footer until the controller logs "installIfReady()"
(FOOTER_ROW, FOOTER_SPAN); every other control by the click points of
tst_program_wine.py.

usage: tst_update_wine.py <Linux build folder> <package zip> <wine_probe.exe>"""

import glob
import json
import os
import shutil
import subprocess
import sys
import time
import zipfile

from tst_program_wine import QUESTION, REPLY, TITLE, WINESERVER, Program, Walk, Wine, run_walk, windows_path  # noqa: E402
from atspi_support import StepFailed, fail, wait_for  # noqa: E402
from walk_support import Devhost, conversation_files, decrypt_conversation, keys  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
OLD_VERSION = "1.0.0"
NEW_VERSION = "1.0.1"
SETUP_NAME = f"varnu-setup-{NEW_VERSION}.exe"
# A file only the older version ships.
LEGACY = os.path.join("legacy", "retired-part.dll")
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varnu"
# The footer along the bottom of the 800x600 chat window: its middle row,
# and the stretch where the update prompt's button can be.
FOOTER_ROW = 580
FOOTER_SPAN = range(60, 420, 12)


class UpdateWalk(Walk):
    """The walk's steps (asking, the probe, clicks) over an installed copy."""

    def __init__(self, build, package, probe, root):
        self.root = root
        self.probe_exe = probe
        self.downloads = os.path.join(root, "downloads")
        os.makedirs(self.downloads)
        self.devhost = Devhost(build, os.path.join(root, "devhost-state"), os.path.join(root, "devhost.log"),
                               ("--downloads", self.downloads))
        self.wine = Wine(root)
        self.window = None
        self.trace = None  # no sign-in through a browser here
        self.old_setup, self.new_setup = self.make_installers(package)
        self.folder = os.path.join(self.wine.user_folder(), "AppData", "Local", "Programs", "Varnu")
        self.program = Program(self.wine, self.folder)
        self.program.environment.update({
            "VARNU_EXTRA_CA_FILE": windows_path(self.devhost.ca),
            "VARNU_CATALOG_URL": f"https://{self.devhost.host}/downloads/_versions.json",
        })

    def make_installers(self, package):
        stage = os.path.join(self.root, "stage")
        with zipfile.ZipFile(package) as archive:
            archive.extractall(stage)
        top = os.path.join(stage, os.listdir(stage)[0])
        new_setup = os.path.join(self.root, SETUP_NAME)
        self.make_installer(top, NEW_VERSION, new_setup)
        os.makedirs(os.path.join(top, os.path.dirname(LEGACY)))
        with open(os.path.join(top, LEGACY), "wb") as legacy:
            legacy.write(b"MZ a part the newer version no longer ships")
        old_setup = os.path.join(self.root, f"varnu-setup-{OLD_VERSION}.exe")
        self.make_installer(top, OLD_VERSION, old_setup)
        return old_setup, new_setup

    def make_installer(self, stage, version, setup):
        done = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "make-windows-installer.sh"), stage, version,
                               setup, os.path.join(self.root, "work-" + version)],
                              capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            fail(f"make-windows-installer.sh {version} exited with {done.returncode}: {done.stdout} {done.stderr}")

    def installed_version(self):
        """The uninstall entry's version, or None without an entry. A query
        that fails for another reason than a missing entry (reg under a busy
        wineserver) is asked again."""
        for _ in range(5):
            status, output = self.wine.run("reg", "query", UNINSTALL_KEY, "/v", "DisplayVersion", check=False)
            if status == 0 and output.split():
                return output.split()[-1]
            if "unable to find" in output.lower() or "not found" in output.lower():
                return None
            time.sleep(0.5)
        return None

    def installed_host(self):
        with open(os.path.join(self.folder, "assets", ".env.release"), encoding="utf-8") as env:
            return [line.strip()[len("VARNU_HOST="):] for line in env if line.startswith("VARNU_HOST=")][-1]

    def publish(self, sha256=None):
        """The catalog offers the newer build: devhost's own catalog (which
        names the installer's SHA-256), or one naming the given SHA-256."""
        url = f"https://{self.devhost.host}/downloads/{SETUP_NAME}"
        entry = {"build": 2, "version": NEW_VERSION, "platform": "windows", "autoUpdateUrl": url}
        with open(os.path.join(self.downloads, "_versions.json"), "w", encoding="utf-8") as catalog:
            json.dump([entry], catalog)
        shutil.copy(self.new_setup, os.path.join(self.downloads, SETUP_NAME))
        self.devhost.control({"catalog": None if sha256 is None else {"json": [dict(entry, sha256=sha256)]}})

    def start_program(self):
        self.program.start()
        self.window = wait_for(f'the window "{TITLE}"', self.program.window, 120,
                               show=lambda: self.program.output()[-1500:])

    def downloaded(self):
        """The installer's path once the program has downloaded it into a
        folder varnuai_* of Wine's %TEMP%."""
        wait_for("the installer downloaded", lambda: "  download COMPLETE" in self.program.log(), 120,
                 show=lambda: self.program.log()[-2000:])
        asked = f"_downloadFile(https://{self.devhost.host}/downloads/{SETUP_NAME})"
        if asked not in self.program.log():
            fail(f"the log lacks {asked!r}")
        found = glob.glob(os.path.join(self.temp(), "varnuai_*", SETUP_NAME))
        if len(found) != 1:
            fail(f"expected one {SETUP_NAME} in %TEMP%\\varnuai_*, found {found}")
        return found[0]

    def wait_for_wine(self):
        subprocess.run([WINESERVER, "-w"], env=self.wine.environment, timeout=300)

    def temp(self):
        return self.wine.unix_path(self.wine.run("cmd", "/c", "echo %TEMP%")[1].strip())

    def press_install_now(self):
        """Clicks along the footer until the controller takes the request."""
        self.focus()
        for x in FOOTER_SPAN:
            if "installIfReady()" in self.program.log():
                return x
            self.click_at(x, FOOTER_ROW)
            try:
                wait_for("installIfReady()", lambda: "installIfReady()" in self.program.log(), 1)
            except StepFailed:
                continue
            return x
        fail(f"no click along the footer pressed \"Install now\"; log: {self.program.log()[-1500:]!r}")

    def credentials(self):
        return sorted(self.probe("cred-list", "varnu/*")[1].split())

    # ------------------------------------------------------------------
    # The steps

    def install_older(self):
        self.wine.run(self.old_setup, "/S", f"/HOST={self.devhost.host}", timeout=300)
        self.wait_for_wine()
        if self.installed_version() != OLD_VERSION:
            fail(f"the uninstall entry names version {self.installed_version()}, not {OLD_VERSION}")
        if not os.path.isfile(os.path.join(self.folder, LEGACY)):
            fail(f"the older version's {LEGACY} is not installed")
        return f"version {OLD_VERSION} in {os.path.relpath(self.folder, self.wine.prefix)}, with {LEGACY}"

    def add_conversation(self):
        self.sign_in_ahead()
        self.wine.run("reg", "add", "HKCU\\Software\\Varnu\\varnu", "/v", "kept_setting", "/d", "kept", "/f")
        self.publish(sha256="0" * 64)
        self.start_program()
        return self.ask(QUESTION, REPLY, [QUESTION, REPLY])

    def install_while_running(self):
        """The program holds its files: a silent install ends with exit code 3."""
        status, _ = self.wine.run(self.new_setup, "/S", timeout=300, check=False)
        if status != 3:
            fail(f"a silent install over the running program exited with {status}, not 3")
        version = self.installed_version()
        if version != OLD_VERSION or not os.path.isfile(os.path.join(self.folder, LEGACY)):
            fail(f"the refused install changed the installation: the entry names {version}; "
                 f"{LEGACY} {'is' if os.path.isfile(os.path.join(self.folder, LEGACY)) else 'is not'} there")
        if self.program.process.poll() is not None:
            fail("the program ended")
        return "exit code 3; the installation and the running program untouched"

    def wrong_sha256_refused(self):
        path = self.downloaded()
        self.press_install_now()
        line = ("  ERROR: installIfReady() failed: the download does not match the catalog's SHA-256, "
                "so it was removed.")
        wait_for(repr(line), lambda: line in self.program.log(), 30, show=lambda: self.program.log()[-2000:])
        if os.path.exists(path):
            fail(f"the refused installer {path} is still there")
        if self.program.process.poll() is not None:
            fail("the program ended after the refusal")
        if self.installed_version() != OLD_VERSION:
            fail("the refused installer ran")
        self.shot("update-refused")
        self.focus()
        keys("Escape")
        self.program.wait(60)
        return f"{line.strip()!r} logged; {os.path.basename(path)} removed; the program kept running"

    def update(self):
        before = self.credentials()
        self.publish()
        self.start_program()
        path = self.downloaded()
        windows = "C:\\" + os.path.relpath(path, os.path.join(self.wine.prefix, "drive_c")).replace("/", "\\")
        self.press_install_now()
        status = self.program.wait(60)
        log = self.program.log()
        # The controller names the path as Qt gives it (with "/"), the
        # launcher in Windows' own form.
        about = [f"  about to installAndRestart() the downloaded file {path}..." for path in
                 (windows, windows.replace("\\", "/"))]
        if not any(line in log for line in about):
            fail(f"the log lacks {about[0]!r}: {log[-2000:]!r}")
        for line in ("installIfReady()", "  installing and restarting..."):
            if line not in log:
                fail(f"the log lacks {line!r}: {log[-2000:]!r}")
        if f"SelfUpdater:installAndRestart(): started {windows} /S /UPDATE=" not in log:
            fail(f"the log does not say the installer was started: {log[-2000:]!r}")
        if status != 0:
            fail(f"the program ended with {status}, not 0")
        wait_for(f"the uninstall entry of {NEW_VERSION}", lambda: self.installed_version() == NEW_VERSION, 180)
        restarted = wait_for(f'the window "{TITLE}" again', self.program.window, 120)
        self.window = restarted
        return (f"{os.path.relpath(path, self.temp())} in %TEMP% checked and run; the program ended with 0; "
                f"version {NEW_VERSION} installed and the program started again; credentials {before}")

    def kept(self):
        problems = []
        if os.path.exists(os.path.join(self.folder, LEGACY)):
            problems.append(f"{LEGACY} of the older version is still there")
        if self.installed_host() != self.devhost.host:
            problems.append(f"the service host is {self.installed_host()!r}, not {self.devhost.host!r}")
        if self.credentials() != ["varnu/chat_encryption_key", "varnu/id_token", "varnu/refresh_token"]:
            problems.append(f"the Credential Manager holds {self.credentials()}")
        status, output = self.wine.run("reg", "query", "HKCU\\Software\\Varnu\\varnu", "/v", "kept_setting", check=False)
        if status != 0 or "kept" not in output:
            problems.append("the setting under HKCU\\Software\\Varnu\\varnu is gone")
        files = conversation_files(os.path.join(self.wine.user_folder(), "Documents"))
        if len(files) != 1:
            problems.append(f"conversation files {files}")
        else:
            texts = [message["markdown"] for message in decrypt_conversation(files[0], self.key())["messages"]]
            if texts != [QUESTION, REPLY]:
                problems.append(f"the conversation reads {texts}")
        if problems:
            fail("; ".join(problems))
        return (f"{LEGACY} removed; host {self.devhost.host}, the credentials, the setting and the conversation "
                f"({os.path.basename(files[0])}, read back with the kept key) kept")

    def uninstall(self):
        # The restarted program is not ours to wait for: close its window.
        self.focus()
        keys("Escape")
        wait_for("the restarted program to end", lambda: self.program.window() is None, 60)
        self.wait_for_wine()
        status, _ = self.wine.run(os.path.join(self.folder, "uninstall.exe"), "/S", timeout=300, check=False)
        self.wait_for_wine()
        problems = []
        if status != 0:
            problems.append(f"the uninstaller exited with {status}")
        if os.path.exists(self.folder):
            problems.append(f"{self.folder} is still there")
        if self.installed_version() is not None:
            problems.append("the uninstall entry is still there")
        shortcut = os.path.join(self.wine.user_folder(), "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                                "Programs", f"{TITLE}.lnk")
        if os.path.exists(shortcut):
            problems.append("the shortcut is still there")
        if len(conversation_files(os.path.join(self.wine.user_folder(), "Documents"))) != 1:
            problems.append("the conversation is gone")
        if self.credentials() != ["varnu/chat_encryption_key", "varnu/id_token", "varnu/refresh_token"]:
            problems.append(f"the Credential Manager holds {self.credentials()}")
        if problems:
            fail("; ".join(problems))
        return "program, shortcut and entry gone; the conversation and the credentials kept"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    build, package, probe = (os.path.abspath(argument) for argument in sys.argv[1:])
    run_walk("varnu-wine-update-", lambda root: UpdateWalk(build, package, probe, root), lambda walk: [
        (f"install {OLD_VERSION}", walk.install_older),
        ("a conversation added", walk.add_conversation),
        ("a silent install while the program runs", walk.install_while_running),
        ("an installer with the wrong SHA-256 is not run", walk.wrong_sha256_refused),
        ("the update downloaded, checked and installed", walk.update),
        ("the upgrade kept what is the user's", walk.kept),
        ("uninstall", walk.uninstall),
    ])


if __name__ == "__main__":
    main()
