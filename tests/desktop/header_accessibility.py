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
import time

import pyatspi

RAISED = ("Enter overlay", "Consult Magic 8 Ball")


def wait_for(what, probe, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = probe()
        except Exception:  # the tree may change while it is walked
            value = None
        if value:
            return value
        time.sleep(0.2)
    sys.exit(f"FAIL: timed out waiting for {what}")


def application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def control(app, name):
    return pyatspi.findDescendant(
        app, lambda node: node is not None and node.name == name and node.getRole() == pyatspi.ROLE_PUSH_BUTTON)


def label(app, text):
    return pyatspi.findDescendant(
        app, lambda node: node is not None and node.name == text and node.getRole() == pyatspi.ROLE_LABEL
        and node.getState().contains(pyatspi.STATE_SHOWING))


def press(node):
    actions = node.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    actions.doAction(names.index("Press") if "Press" in names else 0)


def enabled(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_ENABLED) and states.contains(pyatspi.STATE_SENSITIVE)


def main():
    pid = int(sys.argv[1])
    app = wait_for("the program in the accessibility tree", lambda: application(pid), 60)
    found = {name: wait_for(f'the control "{name}"', lambda name=name: control(app, name), 30)
             for name in ("Settings", *RAISED, "Sign in")}
    print("found: " + ", ".join(found))
    for name in ("Settings", "Sign in"):
        if not enabled(found[name]):
            sys.exit(f'FAIL: "{name}" is disabled while signed out')
    for name in RAISED:
        if enabled(found[name]):
            sys.exit(f'FAIL: "{name}" is enabled while signed out')
    print("signed out: raised buttons disabled")

    press(found["Sign in"])
    print("pressed: Sign in")

    wait_for("both raised buttons enabled after sign-in",
             lambda: all(enabled(control(app, name)) for name in RAISED), 90)
    print("signed in: raised buttons enabled")
    account = wait_for('the avatar called "Account"', lambda: control(app, "Account"), 10)
    print("avatar: " + account.description)

    prediction = sys.argv[2]
    press(control(app, "Consult Magic 8 Ball"))
    wait_for("the prediction's notice", lambda: label(app, prediction), 10)
    print("notice: " + prediction)
    print("OK")


if __name__ == "__main__":
    main()
