#!/usr/bin/python3
"""Prints the accessibility tree of one process, as AT-SPI shows it.

Usage: accessible_names.py PID
One line per object: indentation, role, "showing" or "hidden", and the
name with line breaks written as \\n. Needs Debian's python3-pyatspi and an
accessibility bus in the session.
"""
import sys

import pyatspi


def walk(node, depth):
    showing = node.getState().contains(pyatspi.STATE_SHOWING)
    name = (node.name or "").replace("\n", "\\n")
    print("%s%s|%s|%s" % ("  " * depth, node.getRoleName(), "showing" if showing else "hidden", name))
    for child in node:
        if child is not None:
            walk(child, depth + 1)


def main():
    pid = int(sys.argv[1])
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            walk(app, 0)
            return 0
    print("no application with process id %d" % pid, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
