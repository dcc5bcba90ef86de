#!/usr/bin/python3
"""Searching and exporting conversations in a running program through the
accessibility tree (AT-SPI) and the keyboard (xdotool), for the sidebar
search desktop test. The program's user is signed in (devhost answers and
names the conversations after their first five words).

usage: search_accessibility.py search PID
         asks two questions in two conversations, types into "Search chats"
         and reads the list narrow to the found conversation with its
         snippet, empties the field with Esc and reads the whole list back
         with the open conversation selected, then brings the keyboard back
         to the field with Ctrl+F
       search_accessibility.py export PID
         finds a conversation, puts the keyboard on it with Down, presses
         Ctrl+E and saves where the save dialog proposes; prints
         "DIALOG: <title>" and "PROPOSED: <file name>"
       search_accessibility.py save PID
         asks one question, puts the keyboard on its conversation, presses
         Ctrl+E and accepts whichever save dialog appears (GTK's own under
         Qt's GTK platform theme, which is not in the program's
         accessibility tree) with Return; prints "DIALOG: <title>"
Each step prints a line; a failure exits non-zero with "FAIL: ..."."""

import subprocess
import sys
import time

import pyatspi

from atspi_support import fail, find, find_all, has, run_script, showing, text_of, wait_for, wait_for_application

CAFE = "Where is the best café in Lisbon"
CAFE_TITLE = "Where is the best café"
HIKE = "Plan a hiking trip"


def keys(*names):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *names], check=True)
    time.sleep(0.3)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "40", text], check=True)
    time.sleep(0.3)


def program_windows(pid):
    return subprocess.run(["xdotool", "search", "--pid", str(pid), "--onlyvisible", "--name", "."],
                          capture_output=True, text=True).stdout.split()


def focus_window(pid):
    windows = wait_for("a window of the program", lambda: program_windows(pid), 60)
    subprocess.run(["xdotool", "windowactivate", "--sync", windows[0]], check=False)
    subprocess.run(["xdotool", "windowfocus", "--sync", windows[0]], check=False)
    time.sleep(0.3)


class Screen:
    def __init__(self, pid):
        self.pid = pid
        self.app = wait_for_application(pid)

    def chats(self):
        return find(self.app, lambda n: n.name == "Chats" and n.getRole() == pyatspi.ROLE_LIST)

    def entries(self):
        chats = self.chats()
        if chats is None:
            return []
        return [chats.getChildAtIndex(i) for i in range(chats.childCount)]

    def names(self):
        return [entry.name for entry in self.entries()]

    def read(self):
        """Each entry as "name | description" (when it has one)."""
        return [entry.name + (f" | {entry.description}" if entry.description else "") for entry in self.entries()]

    def selected(self):
        return [entry.name for entry in self.entries() if has(entry, pyatspi.STATE_SELECTED)]

    def field(self):
        return find(self.app, lambda n: n.name == "Search chats" and n.getRole() in (pyatspi.ROLE_TEXT,
                                                                                      pyatspi.ROLE_ENTRY)
                    and showing(n))

    def focus(self, name):
        node = wait_for(f'"{name}"', lambda: find(self.app, lambda n: n.name == name and n.getRole() in (
            pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY) and showing(n)))
        if not node.queryComponent().grabFocus():
            fail(f'cannot focus "{name}"')
        wait_for(f'"{name}" to have the keyboard', lambda: has(node, pyatspi.STATE_FOCUSED))
        return node

    def ask(self, question):
        self.focus("Ask anything")
        type_text(question)
        keys("Return")

    def keyboard_on_found(self):
        """Finds the café conversation with "Search chats" and puts the keyboard on it."""
        self.focus("Search chats")
        type_text("lisbon")
        wait_for("the found conversation", lambda: self.names() == ["New Chat", CAFE_TITLE], 20, show=self.names)
        keys("Down")
        wait_for("the keyboard on the found conversation",
                 lambda: any(has(e, pyatspi.STATE_FOCUSED) and e.name == CAFE_TITLE for e in self.entries()))

    def open_by_action(self, name):
        entry = next((e for e in self.entries() if e.name == name), None)
        if entry is None:
            fail(f'no entry "{name}" in {self.names()}')
        entry.queryAction().doAction(0)
        wait_for(f'"{name}" to be open', lambda: self.selected() == [name])


def search(pid):
    screen = Screen(pid)
    focus_window(pid)
    wait_for("the signed-in header", lambda: find(screen.app, lambda n: n.name == "Account"), 60)
    screen.ask(CAFE)
    wait_for("the first conversation, named", lambda: screen.names() == ["New Chat", CAFE_TITLE], 60,
             show=screen.names)
    screen.open_by_action("New Chat")
    screen.ask(HIKE)
    everything = ["New Chat", HIKE, CAFE_TITLE]
    wait_for("the second conversation, named and open",
             lambda: screen.names() == everything and screen.selected() == [HIKE], 60, show=screen.names)
    print("entries:", screen.names())

    screen.focus("Search chats")
    type_text("CAFE lisbon")
    wait_for("the list narrowed to the found conversation and its snippet",
             lambda: screen.read() == ["New Chat", f"{CAFE_TITLE} | {CAFE}"], 20, show=screen.read)
    print("found:", screen.read())
    # The open conversation is not among the found: nothing is selected.
    if screen.selected():
        fail(f"selected during the search: {screen.selected()}")

    keys("Escape")
    wait_for("the whole list back with the open conversation selected",
             lambda: screen.names() == everything and screen.selected() == [HIKE], 20,
             show=lambda: (screen.names(), screen.selected()))
    field = screen.field()
    if field is None or text_of(field) != "":
        fail(f"the search field still holds {text_of(field)!r}" if field else "the search field is gone")
    print("Escape emptied the field; entries:", screen.names(), "selected:", screen.selected())

    screen.focus("Ask anything")
    keys("ctrl+f")
    wait_for("Ctrl+F to bring the keyboard to the search field", lambda: has(screen.field(), pyatspi.STATE_FOCUSED))
    print("Ctrl+F: the search field has the keyboard")
    print("PASS")


def export(pid):
    screen = Screen(pid)
    focus_window(pid)
    wait_for("the conversations", lambda: CAFE_TITLE in screen.names(), 60, show=screen.names)
    screen.keyboard_on_found()
    keys("ctrl+e")

    def dialog():
        return find(screen.app, lambda n: n.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FILE_CHOOSER)
                    and showing(n) and n.name.startswith("Export as Markdown"))

    box = wait_for("the save dialog", dialog, 20)
    print(f"DIALOG: {box.name}")
    texts = find_all(box, lambda n: n.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY) and showing(n))
    name_field = next((t for t in texts if t.name.startswith("File name")), None)
    if name_field is None:
        name_field = next((t for t in texts if has(t, pyatspi.STATE_FOCUSED)), None)
    if name_field is None:
        fail(f"no file name field among {[t.name for t in texts]}")
    print(f"PROPOSED: {text_of(name_field)}")
    keys("Return")
    wait_for("the save dialog to close", lambda: dialog() is None, 20)
    print("EXPORTED")


def visible_windows(pattern):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern],
                          capture_output=True, text=True).stdout.split()


def save(pid):
    screen = Screen(pid)
    focus_window(pid)
    wait_for("the signed-in header", lambda: find(screen.app, lambda n: n.name == "Account"), 60)
    screen.ask(CAFE)
    wait_for("the conversation, named", lambda: screen.names() == ["New Chat", CAFE_TITLE], 60, show=screen.names)
    screen.keyboard_on_found()
    keys("ctrl+e")
    title = "^Export as Markdown"
    window = wait_for("the save dialog", lambda: visible_windows(title), 30)[0]
    name = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True).stdout.strip()
    print(f"DIALOG: {name}")
    subprocess.run(["xdotool", "windowactivate", "--sync", window], check=False)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=False)
    time.sleep(0.5)
    keys("Return")
    wait_for("the save dialog to close", lambda: not visible_windows(title), 20)
    print("SAVED")


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    if command == "search":
        search(pid)
    elif command == "export":
        export(pid)
    elif command == "save":
        save(pid)
    else:
        fail(f"unknown command {command}")


if __name__ == "__main__":
    run_script(main)
