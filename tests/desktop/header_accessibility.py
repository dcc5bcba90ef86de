#!/usr/bin/python3
"""Checks the chat window's header through the accessibility tree (AT-SPI),
as a screen reader sees it: the four controls are found by their names, the
two raised buttons are disabled while nobody is signed in, pressing the
avatar ("Sign in") signs in through the browser, after which both buttons
are enabled and the avatar is called "Account".

Then "Consult Magic 8 Ball" is pressed and the prediction's notice must be
readable while it is shown.

usage: header_accessibility.py <pid of the program> <expected prediction>
Prints one line per step; exits non-zero on the first failed check."""

import sys

import pyatspi

from atspi_support import button, enabled, fail, find_showing, press, run_script, wait_for, wait_for_application

RAISED = ("Enter overlay", "Consult Magic 8 Ball")


def main():
    pid = int(sys.argv[1])
    app = wait_for_application(pid)
    found = {name: wait_for(f'the control "{name}"', lambda name=name: button(app, name), 30)
             for name in ("Settings", *RAISED, "Sign in")}
    print("found: " + ", ".join(found))
    for name in ("Settings", "Sign in"):
        if not enabled(found[name]):
            fail(f'"{name}" is disabled while signed out')
    for name in RAISED:
        if enabled(found[name]):
            fail(f'"{name}" is enabled while signed out')
    print("signed out: raised buttons disabled")

    press(found["Sign in"])
    print("pressed: Sign in")

    wait_for("both raised buttons enabled after sign-in",
             lambda: all(enabled(button(app, name)) for name in RAISED), 90)
    print("signed in: raised buttons enabled")
    account = wait_for('the avatar called "Account"', lambda: button(app, "Account"), 10)
    print("avatar: " + account.description)

    prediction = sys.argv[2]
    press(button(app, "Consult Magic 8 Ball"))
    wait_for("the prediction's notice", lambda: find_showing(app, prediction, pyatspi.ROLE_LABEL), 10)
    print("notice: " + prediction)
    print("OK")


if __name__ == "__main__":
    run_script(main)
