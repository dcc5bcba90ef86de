"""What the walks against the real service host share: varnu-service
started on a state folder and asked like the program asks it, and the
stand-in model server behind it, with the requests it received."""

import base64
import json
import os
import re
import ssl
import struct
import subprocess
import urllib.error
import urllib.request

from atspi_support import fail, wait_for

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _first_existing(*paths):
    for path in paths:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    fail("none of these is built: " + ", ".join(paths))


def _read(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return text.read()


def _start_server(command, log_path, pattern, what):
    """Starts a server with its output appended to the log; yields the
    process and the address it prints once it accepts connections."""
    offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    with open(log_path, "a", encoding="utf-8") as log:
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)

    def printed():
        if process.poll() is not None:
            fail(f"{what} ended with {process.returncode}: {_read(log_path)[offset:]}")
        found = re.search(pattern, _read(log_path)[offset:])
        return found.group(1) if found else None

    return process, wait_for(f"{what} to listen", printed, 60)


def _stop(process):
    if process and process.poll() is None:
        process.terminate()
        process.wait(20)


class StandInModel:
    """The stand-in OpenAI-compatible model server, recording every request."""

    def __init__(self, build, root, models):
        self.binary = _first_existing(os.path.join(build, "tests", "support", "stand-in-model"),
                                      os.path.join(SOURCE, "tests", "support", "stand-in-model"))
        self.record = os.path.join(root, "model-requests.jsonl")
        self.log_path = os.path.join(root, "stand-in-model.log")
        self.models = models
        self.process = None
        self.url = None

    def start(self):
        self.process, self.url = _start_server(
            [self.binary, "--listen", "127.0.0.1:0", "--record", self.record, "--models", ",".join(self.models)],
            self.log_path, r"stand-in model listening on (http://127\.0\.0\.1:\d+)", "the stand-in model")
        return self

    def control(self, **change):
        request = urllib.request.Request(self.url + "/control", data=json.dumps(change).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=20) as answer:
            answer.read()

    def requests(self, path="/v1/chat/completions"):
        """The bodies of the requests received for the path, in order."""
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as record:
            entries = [json.loads(line) for line in record if line.strip()]
        bodies = []
        for entry in entries:
            if entry.get("path") == path:
                body = entry.get("body")
                bodies.append(json.loads(body) if isinstance(body, str) else body)
        return bodies

    def stop(self):
        _stop(self.process)


class Service:
    """varnu-service on a state folder of its own; every start after the
    first keeps the port, so the program's environment files stay right."""

    def __init__(self, build, state, log_path):
        self.binary = _first_existing(os.path.join(build, "service", "varnu-service"))
        self.state = state
        self.log_path = log_path
        self.ca = os.path.join(state, "ca.pem")
        self.process = None
        self.host = None

    def command(self, *arguments, text_input=None):
        """Runs one of the service's commands on the state folder."""
        done = subprocess.run([self.binary, arguments[0], "--state", self.state, *arguments[1:]],
                              capture_output=True, text=True, timeout=60, input=text_input)
        if done.returncode != 0:
            fail(f"varnu-service {' '.join(arguments)} exited with {done.returncode}: {done.stderr.strip()}")
        return done.stdout

    def users(self):
        return self.command("list-users")

    def start(self, *arguments):
        self.process, self.host = _start_server(
            [self.binary, "serve", "--state", self.state, "--listen", self.host or "127.0.0.1:0", *arguments],
            self.log_path, r"varnu-service listening on https://(127\.0\.0\.1:\d+)", "varnu-service")
        self.tls = ssl.create_default_context(cafile=self.ca)
        return self

    def output(self):
        return _read(self.log_path)

    def status(self, path, id_token):
        """The status the service answers a GET of the path with the token."""
        request = urllib.request.Request(f"https://{self.host}{path}", headers={"Authorization": "Bearer " + id_token})
        try:
            with urllib.request.urlopen(request, context=self.tls, timeout=20) as answer:
                return answer.status
        except urllib.error.HTTPError as refused:
            return refused.code

    def stop(self):
        _stop(self.process)


def png_size(data_url):
    """Width and height from the PNG header of a data:image/png;base64 URL."""
    prefix = "data:image/png;base64,"
    if not data_url.startswith(prefix):
        fail(f"the image is not a PNG data URL: {data_url[:60]!r}")
    png = base64.b64decode(data_url[len(prefix):], validate=True)
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        fail(f"the data URL does not hold a PNG: {png[:16]!r}")
    return struct.unpack(">II", png[16:24])


def roles(body):
    return [message["role"] for message in body["messages"]]


def text_of_content(content):
    """A chat message's text, whether it is a string or a list of parts."""
    if isinstance(content, str):
        return content
    return "".join(part.get("text", "") for part in content if part.get("type") == "text")
