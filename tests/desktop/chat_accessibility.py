#!/usr/bin/python3
"""The chat screen of a running program as the accessibility tree (AT-SPI)
shows it, for the chat desktop test.

usage: chat_accessibility.py state PID
         one JSON object: "entries" (the sidebar's entries, top to bottom),
         "bubbles" (the texts of the message bubbles, top to bottom),
         "prompt" (the prompt field's text, or null when it is not found),
         "send" (whether "Send" is enabled), "signedIn" ("Account" shown)
       chat_accessibility.py focus PID
         gives the keyboard focus to the prompt field ("Ask anything")
       chat_accessibility.py where PID NAME
         the centre of the entry or button NAME on the screen, as "x y"
Exits non-zero when the program is not in the tree or a thing is missing."""

import json
import sys

import pyatspi

from atspi_support import application, fail, find, find_all, has, run_script, showing, text_of, top_of, wait_for


def state(app):
    result = {"entries": [], "bubbles": [], "prompt": None, "send": None, "signedIn": False}
    chats = find(app, lambda n: n.name == "Chats" and n.getRole() in (pyatspi.ROLE_LIST, pyatspi.ROLE_TABLE,
                                                                    pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_LIST_BOX))
    if chats is not None:
        items = [n for n in find_all(chats, lambda n: n.getRole() in (pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_TABLE_CELL))]
        result["entries"] = [n.name for n in sorted(items, key=top_of)]
    messages = find(app, lambda n: n.name == "Messages")
    if messages is not None:
        # A bubble's text is read-only: a label that carries a text.
        texts = find_all(messages, lambda n: n.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_LABEL)
                         and showing(n))
        result["bubbles"] = [text_of(n) for n in sorted(texts, key=top_of)]
    prompt = find(app, lambda n: n.name == "Ask anything" and n.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY))
    if prompt is not None:
        result["prompt"] = text_of(prompt)
    send = find(app, lambda n: n.name == "Send" and n.getRole() == pyatspi.ROLE_PUSH_BUTTON)
    if send is not None:
        result["send"] = send.getState().contains(pyatspi.STATE_ENABLED)
    result["signedIn"] = find(app, lambda n: n.name == "Account" and n.getRole() == pyatspi.ROLE_PUSH_BUTTON) is not None
    return result


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    app = application(pid)
    if app is None:
        fail(f"no application with process id {pid}")
    if command == "state":
        print(json.dumps(state(app)))
    elif command == "focus":
        prompt = find(app, lambda n: n.name == "Ask anything")
        if prompt is None or not prompt.queryComponent().grabFocus():
            fail("cannot focus the prompt field")
        wait_for("the prompt field to have the focus", lambda: has(prompt, pyatspi.STATE_FOCUSED), 10)
    elif command == "where":
        name = sys.argv[3]
        node = find(app, lambda n: n.name == name and showing(n))
        if node is None:
            fail(f'no "{name}" on screen')
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(f"{box.x + box.width // 2} {box.y + box.height // 2}")
    else:
        fail(f"unknown command {command}")


if __name__ == "__main__":
    run_script(main)
