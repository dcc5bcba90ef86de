"""What the desktop tests' scripts share to read and drive the real program
through its accessibility tree (AT-SPI): finding the program, waiting for
something to show, finding, pressing and reading its controls.

A step that cannot go on calls fail(), which raises StepFailed; a script
run through run_script() then exits non-zero with "FAIL: <why>"."""

import subprocess
import sys
import time

import pyatspi


class StepFailed(Exception):
    pass


def fail(why):
    raise StepFailed(why)


def run_script(main):
    """Runs a script's main(); a failed step ends it with "FAIL: <why>"."""
    try:
        return main()
    except StepFailed as failure:
        sys.exit(f"FAIL: {failure}")


def poll(probe, timeout):
    """The first true value the probe gives within timeout seconds, or None.
    A probe that raises counts as not yet: the tree may change while it is
    walked. A failed step and a failed command are not retried."""
    end = time.monotonic() + timeout
    while True:
        try:
            value = probe()
        except (StepFailed, subprocess.SubprocessError):
            raise
        except Exception:  # the tree changed under the walk
            value = None
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(0.2)


def wait_for(what, probe, timeout=30, show=None):
    """The first true value the probe gives; fails the step after timeout
    seconds, naming what it waited for and what show() then reads."""
    value = poll(probe, timeout)
    if value:
        return value
    seen = ""
    if show:
        try:
            seen = f"; seen: {show()!r}"
        except Exception as problem:  # the tree may change while it is walked
            seen = f"; cannot tell what is seen: {problem}"
    fail(f"timed out after {timeout} s waiting for {what}{seen}")


def application(pid):
    """The program's application in the tree, or None while it has none.
    Under a GTK desktop theme the program loads GTK, whose own bridge
    registers a second, empty application under the same process: the
    program's controls are in the one Qt registers."""
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid and app.get_toolkit_name() == "Qt":
            return app
    return None


def wait_for_application(pid):
    return wait_for("the program in the accessibility tree", lambda: application(pid), 60)


def has(node, state):
    return node.getState().contains(state)


def showing(node):
    return has(node, pyatspi.STATE_SHOWING)


def enabled(node):
    return node is not None and has(node, pyatspi.STATE_ENABLED) and has(node, pyatspi.STATE_SENSITIVE)


def find(node, predicate):
    return pyatspi.findDescendant(node, lambda n: n is not None and predicate(n))


def find_all(node, predicate):
    return pyatspi.findAllDescendants(node, lambda n: n is not None and predicate(n))


def find_showing(app, name, role=None):
    """The showing object of that name (and role, when given)."""
    return find(app, lambda n: n.name == name and (role is None or n.getRole() == role) and showing(n))


def find_all_showing(app, name, role=None):
    return find_all(app, lambda n: n.name == name and (role is None or n.getRole() == role) and showing(n))


def button(app, name):
    """The push button of that name, showing or not."""
    return find(app, lambda n: n.name == name and n.getRole() == pyatspi.ROLE_PUSH_BUTTON)


def enabled_button(app, name):
    """The push button of that name while it is enabled, else None."""
    found = button(app, name)
    return found if enabled(found) else None


def showing_objects(app):
    found = []

    def walk(node):
        if node is None:
            return
        if showing(node):
            found.append(node)
        for child in node:
            walk(child)

    walk(app)
    return found


def showing_names(app):
    return [node.name or "" for node in showing_objects(app)]


def press(node):
    """Its press, toggle or click action; else its first."""
    actions = node.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    for wanted in ("Press", "Toggle", "Click"):
        if wanted in names:
            actions.doAction(names.index(wanted))
            return
    actions.doAction(0)


def text_of(node):
    """Its text; its name when it offers no text."""
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return node.name


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def top_of(node):
    return extents(node)[1]


def centre_of(node):
    x, y, width, height = extents(node)
    return x + width // 2, y + height // 2
