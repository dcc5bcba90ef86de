#!/usr/bin/python3
"""The system browser of the desktop tests that sign in on the service's
real page: headless Chromium, driven through its DevTools protocol over a
pipe (--remote-debugging-pipe), fills in the page as a person would. It is
given to the program through BROWSER (xdg-open runs it with the sign-in
page's address).

On every page it meets it acts once:
- a form with a password field: each field is clicked and typed into
  (e-mail, name, passwords), then its submit button is clicked;
- a form without a password field (the page that asks whether to let the
  program sign in): its button is clicked;
- the program's loopback listener at http://127.0.0.1:<port>/ (the port of
  the sign-in page's query) reached: done.

What it types comes from VARNU_TEST_SIGNIN_EMAIL, VARNU_TEST_SIGNIN_PASSWORD
and VARNU_TEST_SIGNIN_NAME. Each page it saw is appended as a JSON line to
VARNU_TEST_BROWSER_TRACE (its address with the token values left out, its
text, its forms with their fields and buttons, and what was done there), the
last line {"done": ...} or {"failed": ...}. Its own process id goes to
VARNU_TEST_BROWSER_PIDS, so a test can end it. It accepts the service's
certificate, which only a test may do, and gives up after two minutes."""

import fcntl
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

DEADLINE = time.monotonic() + 120
SEEN_PAGES_LIMIT = 8  # a page that keeps coming back (a refused password) ends the run

# What the page shows, as one JSON value: its address, whether it has loaded,
# its text and its forms with their fields and buttons.
SUMMARY = r"""JSON.stringify({
  href: location.href,
  ready: document.readyState,
  acted: !!window.__signInActed,
  text: document.body ? document.body.innerText.slice(0, 2000) : "",
  forms: Array.from(document.forms).map(form => ({
    action: form.getAttribute("action"),
    method: (form.getAttribute("method") || "get").toLowerCase(),
    fields: Array.from(form.elements).filter(e => e.tagName === "INPUT").map(e => ({
      name: e.name, type: e.type, autocomplete: e.getAttribute("autocomplete"), hidden: e.type === "hidden"})),
    buttons: Array.from(form.querySelectorAll("button, input[type=submit]")).map(b => (b.innerText || b.value || "").trim()),
  })),
})"""


class Browser:
    """Chromium with the DevTools protocol on the pipe: commands on its fd 3,
    answers and events on its fd 4, each message ending in a NUL byte."""

    def __init__(self, pids_file):
        commands_read, self._commands = os.pipe()
        self._answers, answers_write = os.pipe()
        # Out of the way of 3 and 4, so the child can put them there.
        child_in = fcntl.fcntl(commands_read, fcntl.F_DUPFD, 10)
        child_out = fcntl.fcntl(answers_write, fcntl.F_DUPFD, 10)
        os.close(commands_read)
        os.close(answers_write)
        self.profile = tempfile.mkdtemp(prefix="chromium-profile.")

        def onto_pipe():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        self.process = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--ignore-certificate-errors", "--remote-debugging-pipe", f"--user-data-dir={self.profile}",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=onto_pipe, pass_fds=(3, 4, child_in, child_out))
        os.close(child_in)
        os.close(child_out)
        if pids_file:
            with open(pids_file, "a", encoding="utf-8") as pids:
                pids.write(f"{os.getpid()}\n{self.process.pid}\n")
        self._next_id = 0
        self._buffer = b""
        self.session = None

    def _read_message(self):
        while b"\0" not in self._buffer:
            left = DEADLINE - time.monotonic()
            if left <= 0 or not select.select([self._answers], [], [], left)[0]:
                raise TimeoutError("Chromium did not answer in time")
            chunk = os.read(self._answers, 65536)
            if not chunk:
                raise ConnectionError("Chromium closed its DevTools pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._read_message()
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})

    def attach(self):
        page = next(target for target in self.call("Target.getTargets", session=False)["targetInfos"]
                    if target["type"] == "page")
        self.session = self.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True},
                                 session=False)["sessionId"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"the page's script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def click_at(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})

    def click(self, element):
        """Clicks the middle of the element (a script expression naming it),
        as a pointer would."""
        box = self.evaluate(f"""(() => {{
            const e = {element};
            if (!e) return null;
            e.scrollIntoView({{block: "center"}});
            const r = e.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];
        }})()""")
        if not box:
            raise RuntimeError(f"the page has no {element}")
        self.click_at(*box)

    def type_into(self, element, text):
        self.click(element)
        self.evaluate(f"{element}.select()")
        self.call("Input.insertText", {"text": text})

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except Exception:  # already gone
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        subprocess.run(["rm", "-rf", self.profile], check=False)


def without_tokens(address):
    """The address with the values of "token" and "refresh" left out."""
    parts = urllib.parse.urlsplit(address)
    query = [(key, "<left out>" if key in ("token", "refresh") else value)
             for key, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True)]
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))


def field_text(field):
    """What a person types into the field, or None for a field to leave alone."""
    name = (field["name"] or "").lower()
    kind = field["type"]
    if field["hidden"] or kind in ("submit", "button", "checkbox", "radio"):
        return None
    if kind == "password":
        return os.environ["VARNU_TEST_SIGNIN_PASSWORD"]
    if kind == "email" or "mail" in name or field["autocomplete"] == "username":
        return os.environ["VARNU_TEST_SIGNIN_EMAIL"]
    if "name" in name:
        return os.environ.get("VARNU_TEST_SIGNIN_NAME", "")
    return None


def act(browser, page):
    """Does what a person does on the page; says what was done."""
    browser.evaluate("window.__signInActed = true")
    forms = page["forms"]
    with_password = [i for i, form in enumerate(forms) if any(f["type"] == "password" for f in form["fields"])]
    index = with_password[0] if with_password else (0 if forms else None)
    if index is None:
        return "nothing to do"
    form = forms[index]
    done = []
    for field in form["fields"]:
        text = field_text(field)
        if text is not None and field["name"]:
            browser.type_into(f"document.forms[{index}].elements[{json.dumps(field['name'])}]", text)
            done.append(f"typed into {field['name']}")
    browser.click(f'document.forms[{index}].querySelector("button, input[type=submit]")')
    done.append(f"clicked {form['buttons'][0] if form['buttons'] else 'the submit button'!r}")
    return "; ".join(done)


def main():
    address = sys.argv[1]
    trace_path = os.environ.get("VARNU_TEST_BROWSER_TRACE")
    trace = open(trace_path, "a", encoding="utf-8") if trace_path else None

    def record(entry):
        if trace:
            trace.write(json.dumps(entry) + "\n")
            trace.flush()

    port = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query).get("port", [""])[0]
    listener = re.compile(rf"^http://127\.0\.0\.1:{re.escape(port)}/")
    browser = Browser(os.environ.get("VARNU_TEST_BROWSER_PIDS"))
    signal.signal(signal.SIGTERM, lambda *_: (browser.close(), sys.exit(1)))
    try:
        browser.attach()
        browser.call("Page.enable")
        browser.call("Page.navigate", {"url": address})
        pages = 0
        while True:
            if time.monotonic() > DEADLINE:
                raise TimeoutError("the sign-in did not reach the program's listener in two minutes")
            try:
                page = json.loads(browser.evaluate(SUMMARY))
            except RuntimeError:  # the page changed while it was read
                page = None
            if page and page["ready"] == "complete" and not page["acted"] and page["href"] != "about:blank":
                shown = dict(page, href=without_tokens(page["href"]))
                shown.pop("acted")
                if listener.match(page["href"]):
                    record({"done": shown})
                    return 0
                pages += 1
                if pages > SEEN_PAGES_LIMIT:
                    raise RuntimeError(f"still not signed in after {SEEN_PAGES_LIMIT} pages")
                shown["did"] = act(browser, page)
                record(shown)
            time.sleep(0.1)
    except Exception as problem:  # every fault ends the run, said in the trace
        record({"failed": f"{type(problem).__name__}: {problem}"})
        return 1
    finally:
        browser.close()
        if trace:
            trace.close()


if __name__ == "__main__":
    sys.exit(main())
