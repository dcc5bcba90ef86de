#!/usr/bin/python3
"""The real program against the real service host, varnu-service, with the
stand-in model server behind it, on a clean home folder and an empty
service state.

The program runs from a run folder laid out as scripts/run.sh lays it out,
its system browser is headless Chromium that fills in the service's real
sign-in page (signin-browser.py). It is driven as a user drives it (keys,
clicks, the accessibility tree) and checked by what the user, the service
and the model server see: the screen's texts, the pages the browser met,
the chat-completion requests the model server received, the keyring, the
conversation file, the service's accounts and the logs.

usage: tst_service_walk.py <build folder>
Needs what tests/desktop/run-in-desktop.sh gives: an X display with a
window manager, a session D-Bus with an unlocked keyring and the
accessibility bus.

Prints "STEP <n> <what>: ok (<what was seen>)" or "STEP <n> <what>: FAILED
<why>" per step; stops at the first failed step."""

import json
import os
import re
import sys
import tempfile

import pyatspi

from atspi_support import (enabled, fail, find_showing, press, showing_names, text_of, wait_for,
                          wait_for_application)
from service_support import Service, StandInModel, png_size, roles, text_of_content
from tst_walkthrough import Program, Walk, bubbles, click, keyring, sidebar_entries
from walk_support import conversation_files, decrypt_conversation, keys, run, run_steps

HERE = os.path.dirname(os.path.abspath(__file__))
EMAIL = "grace@example.com"
NAME = "Grace Hopper"
PASSWORD = "compile-the-moon-1952"
CHAT_MODEL = "stand-in-chat"
SYSTEM_PROMPT = "You answer the walk's questions about programming, briefly."
VISION_MODEL = "stand-in-vision"
# The id token's life while the token's expiry is walked, in seconds: long
# enough for a call and its repeat, short enough to wait for.
SHORT_TOKEN_LIFE = 10

QUESTION = "How do I write a loop in Python?"
# The model's answer, which is also its answer to the naming request: the
# service's title is that answer without its quotes and trailing period.
REPLY = '"Loops in Python explained."'
TITLE = "Loops in Python explained"
PREDICTION = "Outlook good."
ANALYSIS = "The screen shows meeting notes about a walkthrough."
SECOND_QUESTION = "And how in C++?"
SECOND_REPLY = "Use a for statement with a counter."
THIRD_QUESTION = "Is the model still there?"
FAILED = "Failed to get response."


def chat_requests_since(model, count):
    return model.requests()[count:]


class ServiceWalk(Walk):
    """The walkthrough's steps where they are the same (sign-out), with the
    service and the model server in devhost's place."""

    def __init__(self, build, root):  # pylint: disable=super-init-not-called
        self.build = build
        self.root = root
        self.trace = os.path.join(root, "browser.jsonl")
        self.model = None
        self.service = None
        # The walkthrough's steps know the service host as devhost.
        self.devhost = None
        self.program = None
        self.service_arguments = []
        self.app = None
        self.pid = None
        self.helpers = []
        self.prompt = None

    # -- helpers -------------------------------------------------------------

    def browser_pages(self):
        """The pages the browser met, over every sign-in so far."""
        if not os.path.exists(self.trace):
            return []
        with open(self.trace, encoding="utf-8") as trace:
            return [json.loads(line) for line in trace if line.strip()]

    def sign_in_through_the_page(self):
        """Presses the avatar and waits for the browser's sign-in to end;
        yields the pages of this sign-in."""
        before = len(self.browser_pages())
        press(wait_for('the avatar "Sign in"', lambda: find_showing(self.app, "Sign in", pyatspi.ROLE_PUSH_BUTTON), 30))
        ended = wait_for("the browser to finish the sign-in", lambda: next(
            (page for page in self.browser_pages()[before:] if "done" in page or "failed" in page), None), 120)
        pages = self.browser_pages()[before:]
        if "failed" in ended:
            fail(f"the browser's sign-in failed: {ended['failed']}; pages: {pages}")
        wait_for('the avatar "Account"', lambda: find_showing(self.app, "Account", pyatspi.ROLE_PUSH_BUTTON), 60)
        wait_for('"Enter overlay" enabled',
                 lambda: enabled(find_showing(self.app, "Enter overlay", pyatspi.ROLE_PUSH_BUTTON)), 20)
        listening = re.findall(r"Listening on http://localhost:(\d+)", self.program.log())
        if not ended["done"]["href"].startswith(f"http://127.0.0.1:{listening[-1]}/?token="):
            fail(f"the browser was sent to {ended['done']['href']}, not to the listener on port {listening[-1]}")
        if "Login successful" not in ended["done"]["text"]:
            fail(f"the listener's page reads {ended['done']['text']!r}")
        for key in ("id_token", "refresh_token"):
            value = keyring(key)
            if not value:
                fail(f"no {key} in the keyring after sign-in")
            if value in self.program.log() or value in self.service.output():
                fail(f"the {key} is in a log")
        if PASSWORD in self.service.output():
            fail("the password is in the service's log")
        return pages[:-1]

    def ask(self, question, answer, reply=None):
        """Has the model reply (when given), types a question into the
        prompt and waits for the bubble after it to show the answer whole;
        yields the bubbles."""
        if reply is not None:
            self.model.control(reply=reply)
        self.focus_main_window()
        click(wait_for('the prompt field "Ask anything"', lambda: find_showing(self.app, "Ask anything"), 10))
        run("xdotool", "type", "--delay", "20", question)
        keys("Return")

        def answered():
            shown = bubbles(self.app)
            return shown if shown[-2:] == [question, answer] else None

        return wait_for(f"{answer!r} after {question!r}", answered, 60, show=lambda: bubbles(self.app))

    def open_conversation(self, title):
        self.focus_main_window()
        chats = pyatspi.findDescendant(self.app, lambda n: n is not None and n.name == "Chats")
        click(wait_for(f"{title!r} in the sidebar", lambda: pyatspi.findDescendant(
            chats, lambda n: n is not None and n.name == title), 15))

    # -- the steps -----------------------------------------------------------

    def start(self):
        """Starts the stand-in model, the service on an empty state folder
        and the program, signed out; the service has no account yet."""
        self.model = StandInModel(self.build, self.root, [CHAT_MODEL, VISION_MODEL]).start()
        self.service = Service(self.build, os.path.join(self.root, "service-state"),
                               os.path.join(self.root, "service.log"))
        self.service_arguments = ["--model-url", self.model.url + "/v1", "--model", CHAT_MODEL,
                                  "--vision-model", VISION_MODEL, "--system-prompt", SYSTEM_PROMPT]
        self.devhost = self.service.start(*self.service_arguments)
        self.program = Program(self.build, self.root, self.service)
        self.program.environment.update({
            "BROWSER": os.path.join(HERE, "signin-browser.py"),
            "VARNU_TEST_BROWSER_TRACE": self.trace,
            "VARNU_TEST_SIGNIN_EMAIL": EMAIL,
            "VARNU_TEST_SIGNIN_NAME": NAME,
            "VARNU_TEST_SIGNIN_PASSWORD": PASSWORD,
        })
        if self.service.users().strip():
            fail(f"a fresh service lists accounts: {self.service.users()!r}")
        self.pid = self.program.start()
        self.app = wait_for_application(self.pid)
        wait_for('the avatar "Sign in"', lambda: find_showing(self.app, "Sign in", pyatspi.ROLE_PUSH_BUTTON), 30)
        return f'window shown signed out; the service at {self.service.host} lists no account'

    def first_account(self):
        """Signs in from the avatar: the page offers to create the first
        account, then asks whether to let the program sign in."""
        pages = self.sign_in_through_the_page()
        first = pages[0]
        if not re.search(r"first account|administrator", first["text"], re.IGNORECASE):
            fail(f"the first page does not offer to create the first account: {first['text']!r}")
        consent = [page for page in pages if page["forms"] and not any(
            field["type"] == "password" for form in page["forms"] for field in form["fields"])]
        if not consent or len(consent[-1]["forms"]) != 1 or len(consent[-1]["forms"][0]["buttons"]) != 1:
            fail(f"no page asked with one button whether to let the program sign in: {pages}")
        listener = re.findall(r"Listening on http://localhost:(\d+)", self.program.log())[-1]
        if f"127.0.0.1:{listener}" not in consent[-1]["text"]:
            fail(f"the consent page does not name the program's listener 127.0.0.1:{listener}: {consent[-1]['text']!r}")
        if EMAIL not in self.service.users():
            fail(f"the new account is not listed: {self.service.users()!r}")
        userinfo = [line for line in self.program.log().splitlines() if "response.body = " in line]
        if not userinfo or EMAIL not in userinfo[-1] or NAME not in userinfo[-1] or '"password"' not in userinfo[-1]:
            fail(f"the service's user info reads {userinfo}")
        return (f"pages: {[page['did'] for page in pages]}; the consent page said {consent[-1]['text']!r}; "
                f"the browser came back to the listener; the account is listed; user info {userinfo[-1].strip()}")

    def question(self):
        """Asks a question: the model's answer is shown, the request it got
        holds the service's system message and the question as the user's."""
        before = len(self.model.requests())
        shown = self.ask(QUESTION, REPLY, REPLY)
        if shown != [QUESTION, REPLY]:
            fail(f"the bubbles are {shown}")
        generate = chat_requests_since(self.model, before)[0]
        if roles(generate) != ["system", "user"]:
            fail(f"the model got the roles {roles(generate)}")
        system, user = generate["messages"]
        if text_of_content(system["content"]) != SYSTEM_PROMPT:
            fail(f"the system message is {system['content']!r}, not the service's {SYSTEM_PROMPT!r}")
        if user["content"] != QUESTION or generate.get("model") != CHAT_MODEL:
            fail(f"the model got {generate}")
        return (f"bubbles {shown}; the model {CHAT_MODEL} got roles {roles(generate)}, the service's system message "
                "and the question")

    def title(self):
        """The conversation gets the service's title, cleaned."""
        entries = wait_for(f"the title {TITLE!r} in the sidebar",
                           lambda: (lambda e: e if TITLE in e else None)(sidebar_entries(self.app)), 30,
                           show=lambda: sidebar_entries(self.app))
        naming = self.model.requests()[-1]
        if QUESTION not in json.dumps(naming["messages"]):
            fail(f"the naming request does not carry the conversation: {naming}")
        return f"sidebar {entries}; the model was asked for the title with the conversation"

    def magic_8_ball(self):
        """Consults the Magic 8 Ball: the model's one line is the notice."""
        before = len(self.model.requests())
        self.model.control(reply=PREDICTION)
        press(find_showing(self.app, "Consult Magic 8 Ball", pyatspi.ROLE_PUSH_BUTTON))
        wait_for(f'the notice "{PREDICTION}"', lambda: find_showing(self.app, PREDICTION, pyatspi.ROLE_LABEL), 30)
        asked = chat_requests_since(self.model, before)
        if len(asked) != 1 or asked[0].get("model") != CHAT_MODEL:
            fail(f"the prediction was asked with {asked}")
        return f'notice "{PREDICTION}"; one request to the model'

    def overlay(self):
        """Ctrl+Space in overlay mode: the vision model gets the prompt and
        the screen as a PNG data URL of the screen's size; its answer shows."""
        width, height = (int(part) for part in run("xdotool", "getdisplaygeometry").split())
        backdrop = self.helper("xmessage", "-title", "Backdrop", "-geometry", f"{width}x{height}+0+0",
                               "Meeting notes\n\n- Walk through the service\n")
        wait_for("the backdrop window", lambda: run("xdotool", "search", "--onlyvisible", "--name", "Backdrop",
                                                    check=False).strip(), 20)
        # The prompt the settings show is the one the analysis is asked with.
        press(find_showing(self.app, "Settings", pyatspi.ROLE_PUSH_BUTTON))
        prompt = text_of(wait_for("the settings dialog", lambda: find_showing(self.app, "System prompt:",
                                                                             pyatspi.ROLE_TEXT), 15))
        press(find_showing(self.app, "Close", pyatspi.ROLE_PUSH_BUTTON))
        wait_for("the dialog to close", lambda: find_showing(self.app, "System prompt:", pyatspi.ROLE_TEXT) is None, 10)
        before = len(self.model.requests())
        self.model.control(reply=ANALYSIS)
        self.focus_main_window()
        click(find_showing(self.app, "Enter overlay", pyatspi.ROLE_PUSH_BUTTON))
        wait_for("the start screen", lambda: any(name.endswith("Click anywhere to begin.")
                                                 for name in showing_names(self.app)), 20)
        run("xdotool", "mousemove", "300", "900", "click", "1")
        wait_for("the start screen to go", lambda: not any(name.endswith("Click anywhere to begin.")
                                                           for name in showing_names(self.app)), 10)
        keys("ctrl+space")
        wait_for("the analysis", lambda: ANALYSIS in showing_names(self.app), 60, show=lambda: showing_names(self.app))
        asked = chat_requests_since(self.model, before)
        if len(asked) != 1 or asked[0].get("model") != VISION_MODEL:
            fail(f"the analysis was asked with {[body.get('model') for body in asked]}")
        parts = [part for message in asked[0]["messages"] if isinstance(message["content"], list)
                 for part in message["content"]]
        images = [part["image_url"]["url"] for part in parts if part.get("type") == "image_url"]
        prompts = [part["text"] for part in parts if part.get("type") == "text" and part["text"].strip()]
        if len(images) != 1 or prompts != [prompt]:
            fail(f"the analysis request's parts are {[part.get('type') for part in parts]}, its texts {prompts}")
        size = png_size(images[0])
        if size != (width, height):
            fail(f"the PNG is {size[0]}x{size[1]}, the screen {width}x{height}")
        keys("ctrl+Escape")
        wait_for("chat mode again", lambda: find_showing(self.app, "Enter overlay", pyatspi.ROLE_PUSH_BUTTON), 15)
        backdrop.terminate()
        return (f"answer {ANALYSIS!r} shown; {VISION_MODEL} got the settings' prompt ({len(prompt)} characters) and a "
                f"{size[0]}x{size[1]} PNG data URL, the screen's size")

    def service_restart(self):
        """Restarts the service (with short-lived id tokens) on its state
        folder: the account is still there, and the page now only asks for
        the e-mail and the password."""
        self.service.stop()
        self.service.start(*self.service_arguments, "--token-life", str(SHORT_TOKEN_LIFE))
        if EMAIL not in self.service.users():
            fail(f"the account is gone after the restart: {self.service.users()!r}")
        pages = self.sign_in_through_the_page()
        form = next((form for form in pages[0]["forms"]
                     if any(field["type"] == "password" for field in form["fields"])), None)
        visible = {field["name"]: field["autocomplete"] for field in form["fields"] if not field["hidden"]} if form else {}
        if visible != {"email": "username", "password": "current-password"}:
            fail(f"the sign-in form's fields are {visible}")
        if not any(field["hidden"] for field in form["fields"]):
            fail("the sign-in form carries no hidden (CSRF) field")
        return f"account listed after the restart; the form asked for {visible}; signed in again"

    def expired_token(self):
        """Once the id token has expired, a question in the conversation is
        answered after a refresh: new tokens, one request to the model, the
        whole conversation with the model's turn as the assistant's."""
        id_token = wait_for("the id token to expire", lambda: (lambda token: token if token and self.service.status(
            "/api/token/userinfo", token) == 401 else None)(keyring("id_token")), SHORT_TOKEN_LIFE * 4)
        refresh_token = keyring("refresh_token")
        if keyring("id_token") != id_token:
            fail("the program refreshed its token while nobody asked anything")
        self.open_conversation(TITLE)
        before = len(self.model.requests())
        log_before = len(self.program.log())
        shown = self.ask(SECOND_QUESTION, SECOND_REPLY, SECOND_REPLY)
        if shown[:2] != [QUESTION, REPLY] or shown[2] != SECOND_QUESTION:
            fail(f"the bubbles are {shown}")
        log = self.program.log()[log_before:]
        for line in ("_tryRefreshToken: response.statusCode = 200",
                     "_callServiceWithRetry (2nd attempt): status code = 200"):
            if line not in log:
                fail(f"the program's log lacks {line!r}: {log}")
        if keyring("id_token") in ("", id_token) or keyring("refresh_token") in ("", refresh_token):
            fail("the tokens were not replaced by the refresh")
        asked = chat_requests_since(self.model, before)
        if len(asked) != 1:
            fail(f"the model got {len(asked)} requests for one question")
        contents = [text_of_content(message["content"]) for message in asked[0]["messages"]]
        if roles(asked[0]) != ["system", "user", "assistant", "user"] or contents[1:] != [QUESTION, REPLY,
                                                                                         SECOND_QUESTION]:
            fail(f"the model got {list(zip(roles(asked[0]), contents))}")
        return ("the expired token was refused (401), refreshed: both tokens replaced; the model got one request, "
                f"roles {roles(asked[0])}")

    def model_down(self):
        """The model server stops: the chat shows the failure, the service's
        reason is in the log, and the question stays in the conversation."""
        model_address = self.model.url.removeprefix("http://")
        self.model.stop()
        shown = self.ask(THIRD_QUESTION, FAILED)
        reason = [line for line in self.program.log().splitlines()
                  if "ERROR callGenerate: Server returned an error: " in line]
        if not reason or model_address not in reason[-1]:
            fail(f"the service's reason does not name the model server {model_address}: {reason}")
        key = keyring("chat_encryption_key")
        saved = [decrypt_conversation(path, key) for path in conversation_files(self.root)]
        ours = [chat for chat in saved if chat.get("title") == TITLE]
        messages = [(m["role"], m["markdown"]) for m in ours[0]["messages"]] if len(ours) == 1 else saved
        if messages != [("user", QUESTION), ("model", REPLY), ("user", SECOND_QUESTION), ("model", SECOND_REPLY),
                        ("user", THIRD_QUESTION), ("error", FAILED)]:
            fail(f"the conversation file holds {messages}")
        return f"bubbles end {shown[-2:]}; logged {reason[-1].strip()!r}; the file holds the question"

    def close(self):
        if self.program:
            super().close()  # the program, the helpers and, as devhost, the service
        elif self.service:
            self.service.stop()
        if self.model:
            self.model.stop()


STEPS = [
    ("start", ServiceWalk.start),
    ("first account on the page", ServiceWalk.first_account),
    ("a question answered by the model", ServiceWalk.question),
    ("the title", ServiceWalk.title),
    ("Magic 8 Ball", ServiceWalk.magic_8_ball),
    ("overlay analysis", ServiceWalk.overlay),
    ("sign out", Walk.sign_out),
    ("service restart keeps the account", ServiceWalk.service_restart),
    ("expired token refreshed", ServiceWalk.expired_token),
    ("model server down", ServiceWalk.model_down),
]


def main():
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="varnu-service-walk-", ignore_cleanup_errors=True) as root:
        walk = ServiceWalk(build, root)

        def report():
            if walk.program and walk.program.process:
                print("--- program output:\n" + walk.program.output(), flush=True)
                print("--- program log:\n" + walk.program.log(), flush=True)
            if walk.service:
                print("--- service log:\n" + walk.service.output(), flush=True)

        try:
            return run_steps(walk, STEPS, report)
        finally:
            walk.close()


if __name__ == "__main__":
    sys.exit(main())
