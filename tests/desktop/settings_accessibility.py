#!/usr/bin/python3
"""Drives the settings dialog and the footer's update prompt through the
accessibility tree (AT-SPI) and the keyboard (xdotool), as a user with a
screen reader would: the footer offers the downloaded build, the dialog opens
from the gear button, "Auto snapshot" is stored at once, an edited prompt is
handed back by the close control and dropped by Escape, "Sign out" turns the
dialog and the header signed out, and "Install now" removes the prompt.

usage: settings_accessibility.py <pid> <preference file> <offered version> [<screenshot folder>]
Prints one line per step; exits non-zero on the first failed check. With a
screenshot folder, the screen is saved there at the main steps."""

import configparser
import subprocess
import sys
import time

import pyatspi

from atspi_support import (application, fail, find_all_showing, find_showing, poll, press, run_script, text_of,
                          wait_for, wait_for_application)

EDIT = " Edited by the test."
DROPPED = " Dropped by Escape."


def keys(*arguments):
    subprocess.run(["xdotool", *arguments], check=True)


def stored_auto_snapshot(path):
    parser = configparser.ConfigParser()
    parser.read(path)
    return parser.get("General", "is_auto_snapping", fallback=None)


def open_dialog(app):
    press(wait_for('the "Settings" button', lambda: find_showing(app, "Settings", pyatspi.ROLE_PUSH_BUTTON)))
    return wait_for("the settings dialog", lambda: find_showing(app, "System prompt:", pyatspi.ROLE_TEXT))


def dialog_gone(app):
    return wait_for("the dialog to close", lambda: find_showing(app, "System prompt:", pyatspi.ROLE_TEXT) is None, 10)


def type_into(field, text):
    field.queryComponent().grabFocus()
    wait_for("the prompt field to have the focus", lambda: field.getState().contains(pyatspi.STATE_FOCUSED), 10)
    keys("key", "--clearmodifiers", "ctrl+End")
    keys("type", "--delay", "20", text)


SHOTS = sys.argv[4] if len(sys.argv) > 4 else None


def screenshot(name):
    if SHOTS:
        time.sleep(0.5)  # let the last change reach the screen
        subprocess.run(["import", "-window", "root", f"{SHOTS}/{name}.png"], check=False)


def main():
    pid, preferences, version = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    app = wait_for_application(pid)

    offered = f"Downloaded v{version}. "
    wait_for(f'the footer text "{offered}"', lambda: find_showing(app, offered, pyatspi.ROLE_LABEL), 60)
    wait_for('the "Install now" button', lambda: find_showing(app, "Install now", pyatspi.ROLE_PUSH_BUTTON), 10)
    print(f"footer: {offered}| Install now")
    screenshot("footer-offer")

    field = open_dialog(app)
    for name, role in (("Close", pyatspi.ROLE_PUSH_BUTTON), ("Auto snapshot", pyatspi.ROLE_CHECK_BOX),
                       ("Has realtime info", pyatspi.ROLE_CHECK_BOX), ("Sign out", pyatspi.ROLE_PUSH_BUTTON)):
        wait_for(f'the control "{name}"', lambda name=name, role=role: find_showing(app, name, role), 10)
    print("dialog: Close, Auto snapshot, Has realtime info, System prompt:, Sign out")
    screenshot("dialog-signed-in")
    original = text_of(field)

    box = find_showing(app, "Auto snapshot", pyatspi.ROLE_CHECK_BOX)
    if box.getState().contains(pyatspi.STATE_CHECKED):
        fail("Auto snapshot is on before it was toggled")
    press(box)
    wait_for("Auto snapshot checked", lambda: box.getState().contains(pyatspi.STATE_CHECKED), 10)
    if not poll(lambda: stored_auto_snapshot(preferences) == "true", 5):
        with open(preferences, encoding="utf-8") as stored:
            fail("is_auto_snapping is not stored; the preference file holds:\n" + stored.read())
    print("auto snapshot: stored true")

    type_into(field, EDIT)
    wait_for("the typed text in the field", lambda: text_of(field).endswith(EDIT), 10)
    press(find_showing(app, "Close", pyatspi.ROLE_PUSH_BUTTON))
    dialog_gone(app)
    field = open_dialog(app)
    if text_of(field) != original + EDIT:
        fail(f"the close control did not hand the prompt back: {text_of(field)!r}")
    print("prompt: handed back by Close")

    type_into(field, DROPPED)
    wait_for("the typed text in the field", lambda: text_of(field).endswith(DROPPED), 10)
    keys("key", "--clearmodifiers", "Escape")
    dialog_gone(app)
    if application(pid) is None:
        fail("Escape in the dialog ended the program")
    field = open_dialog(app)
    if text_of(field) != original + EDIT:
        fail(f"Escape did not drop the edit: {text_of(field)!r}")
    print("prompt: dropped by Escape")

    press(find_showing(app, "Sign out", pyatspi.ROLE_PUSH_BUTTON))
    # The dialog's button and the header's avatar are both called "Sign in".
    wait_for('"Sign in" in the dialog and the header',
             lambda: len(find_all_showing(app, "Sign in", pyatspi.ROLE_PUSH_BUTTON)) == 2, 10)
    if find_showing(app, "Sign out", pyatspi.ROLE_PUSH_BUTTON) is not None:
        fail('"Sign out" is still shown')
    print("signed out: dialog and header")
    screenshot("dialog-signed-out")
    press(find_showing(app, "Close", pyatspi.ROLE_PUSH_BUTTON))
    dialog_gone(app)

    press(find_showing(app, "Install now", pyatspi.ROLE_PUSH_BUTTON))
    wait_for("the update prompt to go", lambda: find_showing(app, "Install now", pyatspi.ROLE_PUSH_BUTTON) is None
             and find_showing(app, offered, pyatspi.ROLE_LABEL) is None, 10)
    print("install: prompt removed")
    print("OK")


if __name__ == "__main__":
    run_script(main)
