#!/usr/bin/python3
"""The conversation sidebar of a running program without a mouse, through
the accessibility tree (AT-SPI) and the keyboard (xdotool), for the sidebar
desktop test.

usage: sidebar_accessibility.py walk PID
         signed out, makes two conversations, opens entries through their
         default action and walks the sidebar with the keyboard
       sidebar_accessibility.py tooltip PID TITLE
         signed in, asks a question, waits for the entry named TITLE, hovers
         it and prints the text of the tooltip that shows
       sidebar_accessibility.py settings-escape PID
         opens the settings, gives the keyboard to the chat window (as
         Alt+Tab would) and presses Escape
Each step prints a line; a failure exits non-zero with "FAIL: ..."."""

import subprocess
import sys
import time

import pyatspi

from atspi_support import fail, find, find_all, has, run_script, showing, text_of, top_of, wait_for, wait_for_application


def wait_until_equal(what, get, expected, seconds=20):
    deadline = time.time() + seconds
    last = None
    while time.time() < deadline:
        try:
            last = get()
        except Exception as error:  # the tree changes under us while we read it
            last = error
        if last == expected:
            return
        time.sleep(0.2)
    fail(f"{what}: {last!r}, wanted {expected!r}")


def keys(*names):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *names], check=True)
    time.sleep(0.3)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)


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

    def selected(self):
        return [entry.name for entry in self.entries() if has(entry, pyatspi.STATE_SELECTED)]

    def keyboard_on(self):
        """The entry the keyboard is on, when the list has the keyboard."""
        chats = self.chats()
        if chats is None or not has(chats, pyatspi.STATE_FOCUSED):
            return None
        for entry in self.entries():
            if has(entry, pyatspi.STATE_FOCUSED):
                return entry.name
        return None

    def entry(self, name):
        for entry in self.entries():
            if entry.name == name:
                return entry
        fail(f'no entry "{name}" in {self.names()}')

    def bubbles(self):
        messages = find(self.app, lambda n: n.name == "Messages")
        if messages is None or not showing(messages):
            return []
        texts = find_all(messages, lambda n: n.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_LABEL)
                         and showing(n))
        return [text_of(node) for node in sorted(texts, key=top_of)]

    def first_bubble(self):
        bubbles = self.bubbles()
        return bubbles[0] if bubbles else None

    def focus_prompt(self):
        prompt = find(self.app, lambda n: n.name == "Ask anything" and n.getRole() in (pyatspi.ROLE_TEXT,
                                                                                        pyatspi.ROLE_ENTRY))
        if prompt is None or not prompt.queryComponent().grabFocus():
            fail("cannot focus the prompt field")
        wait_for("the prompt field to have the keyboard", lambda: has(prompt, pyatspi.STATE_FOCUSED))

    def ask(self, question):
        self.focus_prompt()
        type_text(question)
        keys("Return")

    def open_by_action(self, name):
        entry = self.entry(name)
        action = entry.queryAction()
        if action.nActions < 1:
            fail(f'"{name}" has no action')
        action.doAction(0)
        wait_for(f'"{name}" to be the one selected entry after its default action ({action.getName(0)})',
                 lambda: self.selected() == [name])
        print(f'opened "{name}" through its default action "{action.getName(0)}"')


def program_windows(pid, name="."):
    return subprocess.run(["xdotool", "search", "--pid", str(pid), "--onlyvisible", "--name", name],
                          capture_output=True, text=True).stdout.split()


def focus_window(pid):
    windows = wait_for("a window of the program", lambda: program_windows(pid), 60)
    subprocess.run(["xdotool", "windowactivate", "--sync", windows[0]], check=False)
    subprocess.run(["xdotool", "windowfocus", "--sync", windows[0]], check=False)
    time.sleep(0.3)


def walk(pid):
    screen = Screen(pid)
    focus_window(pid)
    wait_for("the sidebar with only New Chat", lambda: screen.names() == ["New Chat"], 60)
    screen.ask("alpha question")
    wait_for("the first conversation", lambda: screen.names() == ["New Chat", "alpha question"])
    screen.open_by_action("New Chat")
    screen.ask("beta question")
    names = ["New Chat", "beta question", "alpha question"]
    wait_for("the second conversation, open", lambda: screen.names() == names and screen.selected() == ["beta question"])
    print("entries:", screen.names())

    # Every entry opens through its default action; the selected state
    # follows, and the conversation is shown.
    screen.open_by_action("alpha question")
    wait_until_equal("the first bubble", screen.first_bubble, "alpha question")
    screen.open_by_action("New Chat")
    wait_until_equal("the bubbles", screen.bubbles, [])
    screen.open_by_action("beta question")
    wait_until_equal("the first bubble", screen.first_bubble, "beta question")

    # Each delete button is there by name and tells which conversation it
    # deletes.
    buttons = find_all(screen.app, lambda n: n.name == "Delete chat" and n.getRole() == pyatspi.ROLE_PUSH_BUTTON
                       and showing(n))
    descriptions = sorted(button.description for button in buttons)
    if descriptions != sorted(names[1:]):
        fail(f"delete buttons for {descriptions}, wanted {sorted(names[1:])}")
    print("delete buttons:", descriptions)

    # The keyboard: Tab from the prompt field reaches "New Chat".
    screen.focus_prompt()
    for presses in range(1, 25):
        keys("Tab")
        if screen.keyboard_on() == "New Chat":
            print(f"Tab x{presses} from the prompt field: New Chat")
            break
    else:
        fail("Tab never reached New Chat")
    keys("Down")
    wait_for("the keyboard on the second entry", lambda: screen.keyboard_on() == "beta question")
    if screen.selected() != ["beta question"]:
        fail(f"the arrow opened an entry: {screen.selected()}")
    keys("Down")
    wait_for("the keyboard on the third entry", lambda: screen.keyboard_on() == "alpha question")
    if screen.selected() != ["beta question"]:
        fail(f"the arrow opened an entry: {screen.selected()}")
    keys("Return")
    wait_for("Enter to open the entry", lambda: screen.selected() == ["alpha question"])
    wait_until_equal("the first bubble", screen.first_bubble, "alpha question")
    keys("Up", "Up")
    wait_for("the keyboard back on New Chat", lambda: screen.keyboard_on() == "New Chat")
    keys("space")
    wait_for("Space to open New Chat", lambda: screen.selected() == ["New Chat"])
    keys("Down")
    wait_for("the keyboard on the second entry", lambda: screen.keyboard_on() == "beta question")
    keys("Delete")
    wait_for("Delete to delete the entry", lambda: screen.names() == ["New Chat", "alpha question"])
    if screen.keyboard_on() is None:
        fail("the keyboard left the list after Delete")
    print("keyboard walk: arrows move, Enter and Space open, Delete deletes")
    print("PASS")


def tooltip(pid, title):
    screen = Screen(pid)
    focus_window(pid)
    wait_for("the signed-in header", lambda: find(screen.app, lambda n: n.name == "Account"), 60)
    screen.ask("Name this conversation")
    wait_for("the entry with the service's title", lambda: title in screen.names(), 60)
    box = screen.entry(title).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    # Away from the delete button at the entry's end.
    x, y = box.x + box.width // 4, box.y + box.height // 2
    subprocess.run(["xdotool", "mousemove", str(x - 30), str(y)], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)

    def shown():
        tips = find_all(screen.app, lambda n: n.getRole() == pyatspi.ROLE_TOOL_TIP and showing(n))
        return [tip.name for tip in tips]

    tips = wait_for("a tooltip over the entry", shown, 10)
    print("TOOLTIP:" + tips[0].replace("\n", "\\n"))


def settings_escape(pid):
    screen = Screen(pid)
    focus_window(pid)
    gear = wait_for("the settings button",
                    lambda: find(screen.app, lambda n: n.name == "Settings" and n.getRole() == pyatspi.ROLE_PUSH_BUTTON),
                    60)
    gear.queryAction().doAction(0)
    dialog = wait_for("the settings dialog",
                      lambda: find(screen.app, lambda n: n.name == "Settings" and n.getRole() == pyatspi.ROLE_DIALOG
                                   and showing(n)))
    wait_for("the settings dialog to have the keyboard", lambda: has(dialog, pyatspi.STATE_ACTIVE))
    print("settings open")
    # The chat window gets the keyboard, as Alt+Tab or a click on its title
    # bar gives it.
    windows = wait_for("the chat window", lambda: program_windows(pid, "^V.rnu$"))
    subprocess.run(["xdotool", "windowactivate", windows[0]], check=False)
    time.sleep(0.5)
    keys("Escape")
    wait_for("the settings dialog to close",
             lambda: find(screen.app, lambda n: n.name == "Settings" and n.getRole() == pyatspi.ROLE_DIALOG
                          and showing(n)) is None)
    print("Escape closed the settings")
    print("PASS")


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    if command == "walk":
        walk(pid)
    elif command == "tooltip":
        tooltip(pid, sys.argv[3])
    elif command == "settings-escape":
        settings_escape(pid)
    else:
        fail(f"unknown command {command}")


if __name__ == "__main__":
    run_script(main)
