#!/usr/bin/env python3
"""The installed copy of the Windows program against devhost: the setup exe
installs silently into a fresh prefix with /HOST= naming devhost, and the
program started from its installation folder (the Start-menu shortcut's
target) shows its window and logs devhost's host, read from the
assets\\.env.release the installer wrote.

usage: tst_installed_program_wine.py <Linux build folder> <setup.exe>
"""

import os
import shutil
import sys
import tempfile
import traceback

from tst_program_wine import TITLE, Program, Wine, windows_path  # noqa: E402
from atspi_support import StepFailed, fail, wait_for  # noqa: E402
from walk_support import Devhost  # noqa: E402


def walk(build, setup, root):
    devhost = Devhost(build, os.path.join(root, "devhost-state"), os.path.join(root, "devhost.log"))
    wine = Wine(root)
    program = None
    try:
        wine.run(setup, "/S", f"/HOST={devhost.host}", timeout=300)
        wine.stop()
        folder = os.path.join(wine.user_folder(), "AppData", "Local", "Programs", "Varnu")
        shortcut = os.path.join(wine.user_folder(), "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                                "Programs", f"{TITLE}.lnk")
        if not os.path.isfile(shortcut):
            fail(f"no shortcut {shortcut}")
        program = Program(wine, folder)
        program.environment["VARNU_EXTRA_CA_FILE"] = windows_path(devhost.ca)
        program.start()
        wait_for(f'the window "{TITLE}"', program.window, 120, show=lambda: program.output()[-1500:])
        line = f"environment.varnuHost = {devhost.host}"
        wait_for(f"the log line {line!r}", lambda: program.log_path() and line in program.log(), 60,
                 show=lambda: program.output()[-1500:])
        print(f"STEP installed program: ok window \"{TITLE}\" shown; the log says {line!r}", flush=True)
    finally:
        if program:
            program.stop()
        wine.stop()
        devhost.stop()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, setup = (os.path.abspath(argument) for argument in sys.argv[1:])
    root = tempfile.mkdtemp(prefix="varnu-wine-installed-")
    failed = False
    try:
        walk(build, setup, root)
    except StepFailed as failure:
        print(f"STEP installed program: FAILED {failure}", flush=True)
        failed = True
    except Exception:  # set-up that did not work: say where
        traceback.print_exc()
        failed = True
    finally:
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
