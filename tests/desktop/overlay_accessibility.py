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

from atspi_support import enabled_button, fail, run_script, showing_names, wait_for, wait_for_application

HELP = ("Ctrl + F1 to show this help screen\nCtrl + Esc to exit overlay\nCtrl + Space to trigger AI\n\n"
        "Ctrl + Minus to reduce font size\nCtrl + Plus to increase font size\n\n"
        "Ctrl + [ to reduce contrast\nCtrl + ] to increase contrast")
START = HELP + "\n\nClick anywhere to begin."


def main():
    pid = int(sys.argv[1])
    step = sys.argv[2]
    app = wait_for_application(pid)
    if step == "enter":
        enter = wait_for('"Enter overlay" enabled', lambda: enabled_button(app, "Enter overlay"), 30)
        enter.queryAction().doAction(0)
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
        fail(f"unknown step {step}")


if __name__ == "__main__":
    run_script(main)
