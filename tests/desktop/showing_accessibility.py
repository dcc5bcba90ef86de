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

from atspi_support import enabled_button, fail, run_script, showing_objects, wait_for, wait_for_application


def main():
    pid = int(sys.argv[1])
    step = sys.argv[2]
    text = sys.argv[3] if len(sys.argv) > 3 else ""
    app = wait_for_application(pid)
    if step == "press":
        pressed = wait_for(f'"{text}" enabled', lambda: enabled_button(app, text), 30)
        pressed.queryAction().doAction(0)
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
        fail(f"unknown step {step}")


if __name__ == "__main__":
    run_script(main)
