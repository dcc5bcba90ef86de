#!/usr/bin/python3
"""Drives the real program into overlay mode through the accessibility tree
(AT-SPI) and reads the overlay's texts as a screen reader does.

usage: overlay_accessibility.py <pid of the program> <step>
steps:
  enter        press "Enter overlay" (waits until it is enabled)
  start-card   wait until the help card with "Click anywhere to begin." shows
  hint         wait until the hint "Ctrl+Esc to exit overlay" shows
  names        print the names of the showing objects, one per line
Prints one line per step; exits non-zero when a wait times out."""

import sys
import time

import pyatspi

HELP = ("Ctrl + F1 to show this help screen\nCtrl + Esc to exit overlay\nCtrl + Space to trigger AI\n\n"
        "Ctrl + Minus to reduce font size\nCtrl + Plus to increase font size\n\n"
        "Ctrl + [ to reduce contrast\nCtrl + ] to increase contrast")
START = HELP + "\n\nClick anywhere to begin."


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


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def showing_names(app):
    names = []

    def walk(node):
        if node is None:
            return
        if showing(node):
            names.append(node.name or "")
        for child in node:
            walk(child)

    walk(app)
    return names


def main():
    pid = int(sys.argv[1])
    step = sys.argv[2]
    app = wait_for("the program in the accessibility tree", lambda: application(pid), 60)
    if step == "enter":
        def enabled_button():
            button = pyatspi.findDescendant(
                app, lambda n: n is not None and n.name == "Enter overlay" and n.getRole() == pyatspi.ROLE_PUSH_BUTTON)
            states = button.getState() if button else None
            return button if states and states.contains(pyatspi.STATE_SENSITIVE) else None

        button = wait_for('"Enter overlay" enabled', enabled_button, 30)
        button.queryAction().doAction(0)
        print("pressed: Enter overlay")
    elif step == "start-card":
        wait_for("the start screen's help card", lambda: START in showing_names(app), 20)
        print("start card shown")
    elif step == "hint":
        wait_for("the hint", lambda: "Ctrl+Esc to exit overlay" in showing_names(app), 20)
        print("hint shown")
    elif step == "names":
        for name in showing_names(app):
            print(name.replace("\n", "\\n"))
    else:
        sys.exit(f"unknown step {step}")


if __name__ == "__main__":
    main()
