#!/usr/bin/python3
"""Drives the real program into overlay mode through the accessibility tree
(AT-SPI) and reads the overlay's texts as a screen reader does.

usage: overlay_accessibility.py <pid of the program> <step>
steps:
  enter        press "Enter overlay" (waits until it is enabled), then wait
               until the start screen's help card ("Click anywhere to
               begin.") shows and the hint "Ctrl+Esc to exit overlay" has
               shown, with its second line saying whether screen capture
               sees the overlay; the hint lasts three seconds, so it is read
               from the first walk of the tree after the press on. Prints
               the hint's lines as "HINT: <line>"
  names        print the names of the showing objects, one per line
Prints one line per step; exits non-zero when a wait times out."""

import sys

from atspi_support import enabled_button, fail, poll, run_script, showing_names, wait_for, wait_for_application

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
        print("pressed: Enter overlay", flush=True)
        seen = {"card": False, "hint": None}

        def start_screen():
            names = showing_names(app)
            seen["card"] = seen["card"] or START in names
            hint = next((name for name in names if name.startswith("Ctrl+Esc to exit overlay\n")), None)
            seen["hint"] = seen["hint"] or hint
            return seen["card"] and seen["hint"]

        if not poll(start_screen, 20):
            fail(f"timed out after 20 s waiting for the start screen; card seen: {seen['card']}, "
                 f"hint seen: {seen['hint']!r}; showing: {showing_names(app)!r}")
        print("start card and hint shown")
        for line in seen["hint"].split("\n"):
            print(f"HINT: {line}")
    elif step == "names":
        for name in showing_names(app):
            print(name.replace("\n", "\\n"))
    else:
        fail(f"unknown step {step}")


if __name__ == "__main__":
    run_script(main)
