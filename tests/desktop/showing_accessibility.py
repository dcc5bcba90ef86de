#!/usr/bin/python3
"""Reads and drives the real program through the accessibility tree
(AT-SPI), as a screen reader does: presses buttons, waits for texts to show
or to go, and reads an object's description.

usage: showing_accessibility.py <pid of the program> <step> [text]
steps:
  press <name>          press the push button of that name once it is enabled
  shown <text>          wait until a showing object's name contains the text
  gone <text>           wait until no showing object's name contains the text
  description <name>    print the description of the showing object of that name
Prints one line per step; exits non-zero when a wait times out."""

import sys
import time

import pyatspi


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


def showing_objects(app):
    found = []

    def walk(node):
        if node is None:
            return
        if node.getState().contains(pyatspi.STATE_SHOWING):
            found.append(node)
        for child in node:
            walk(child)

    walk(app)
    return found


def main():
    pid = int(sys.argv[1])
    step = sys.argv[2]
    text = sys.argv[3] if len(sys.argv) > 3 else ""
    app = wait_for("the program in the accessibility tree", lambda: application(pid), 60)
    if step == "press":
        def enabled_button():
            button = pyatspi.findDescendant(
                app, lambda n: n is not None and n.name == text and n.getRole() == pyatspi.ROLE_PUSH_BUTTON)
            states = button.getState() if button else None
            return button if states and states.contains(pyatspi.STATE_SENSITIVE) else None

        wait_for(f'"{text}" enabled', enabled_button, 30).queryAction().doAction(0)
        print(f"pressed: {text}")
    elif step == "shown":
        wait_for(f'"{text}" shown', lambda: any(text in (n.name or "") for n in showing_objects(app)), 20)
        print(f"shown: {text}")
    elif step == "gone":
        # An empty list is a walk that failed half-way, not a screen without the text.
        def gone():
            objects = showing_objects(app)
            return bool(objects) and not any(text in (n.name or "") for n in objects)

        wait_for(f'"{text}" gone', gone, 20)
        print(f"gone: {text}")
    elif step == "description":
        node = wait_for(f'"{text}" shown', lambda: next(n for n in showing_objects(app) if n.name == text), 20)
        print(node.description or "")
    else:
        sys.exit(f"unknown step {step}")


if __name__ == "__main__":
    main()
