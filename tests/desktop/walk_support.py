"""What the walks through the real program share: running commands,
devhost as the service (started, driven through its control calls), and
reading a saved conversation with the openssl command line."""

import base64
import glob
import json
import os
import re
import ssl
import subprocess
import traceback
import urllib.request

from atspi_support import StepFailed, fail, wait_for


def run(*arguments, check=True, timeout=30, text_input=None):
    done = subprocess.run(list(arguments), capture_output=True, text=True, timeout=timeout, input=text_input)
    if check and done.returncode != 0:
        fail(f"{' '.join(arguments)} exited with {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def read_text(path):
    """A file's text as UTF-8 (bad bytes replaced); "" while it does not exist."""
    if not path or not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as text:
        return text.read()


def logged_path(output):
    """The log file the program names on start ("AppLogger: Writing to ...")."""
    found = re.search(r"AppLogger: Writing to (.+)", output)
    return found.group(1).strip() if found else None


def keys(*names):
    run("xdotool", "key", "--clearmodifiers", *names)


class Devhost:
    """devhost on a free port, with its own state folder and log."""

    def __init__(self, build, state, log_path, arguments=()):
        self.log = open(log_path, "w", encoding="utf-8")
        self.process = subprocess.Popen([os.path.join(build, "tools", "devhost", "devhost"), "--state", state,
                                         "--port", "0", *arguments], stdout=self.log, stderr=subprocess.STDOUT)
        self.ca = os.path.join(state, "ca.pem")

        def port():
            with open(log_path, encoding="utf-8") as printed:
                found = re.search(r"devhost listening on https://127\.0\.0\.1:(\d+)", printed.read())
            return found.group(1) if found else None

        self.host = "127.0.0.1:" + wait_for("devhost to listen", port, 20)
        self.tls = ssl.create_default_context(cafile=self.ca)

    def _call(self, path, body=None):
        request = urllib.request.Request(f"https://{self.host}{path}", data=None if body is None else
                                         json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.tls, timeout=20) as answer:
            return json.loads(answer.read())

    def control(self, command):
        return self._call("/__control", command)

    def requests(self, path=None):
        return [entry for entry in self._call("/__control/requests") if path is None or entry["path"] == path]

    def last_body(self, path):
        return base64.b64decode(self._call("/__control/last-request?path=" + path)["body"])

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log.close()


def decrypt_conversation(path, key):
    """The conversation a file holds, decrypted with the keyring's key
    (AES-256-CBC; the envelope's "iv" in URL-safe base64, "cipher" in
    standard base64)."""
    with open(path, encoding="utf-8") as saved:
        envelope = json.load(saved)
    iv = base64.urlsafe_b64decode(envelope["iv"])
    raw_key = base64.urlsafe_b64decode(key + "=" * (-len(key) % 4))
    done = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", raw_key.hex(), "-iv", iv.hex()],
                          input=base64.b64decode(envelope["cipher"]), capture_output=True, timeout=20)
    if done.returncode != 0:
        fail(f"{path} does not decrypt with the keyring's key: {done.stderr.decode(errors='replace').strip()}")
    return json.loads(done.stdout.decode())


def conversation_files(root):
    return sorted(glob.glob(os.path.join(root, "**", "*.chat"), recursive=True))


def run_steps(walk, steps, on_failure):
    """Runs the steps (pairs of what and a function of the walk) in order,
    printing "STEP <n> <what>: ok (<what it saw>)" for each. At the first
    one that fails it prints "STEP <n> <what>: FAILED <why>" (and the
    traceback of a fault that is not a failed check), calls on_failure()
    and yields 1; yields 0 when every step was ok."""
    number = 0
    try:
        for number, (what, step) in enumerate(steps, 1):
            print(f"STEP {number} {what}: ok ({step(walk)})", flush=True)
    except Exception as problem:  # every fault of a step is that step's failure
        if not isinstance(problem, StepFailed):
            traceback.print_exc()
        print(f"STEP {number} {steps[number - 1][0]}: FAILED {problem}", flush=True)
        on_failure()
        return 1
    return 0
