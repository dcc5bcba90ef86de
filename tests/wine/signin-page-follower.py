#!/usr/bin/python3
"""The system browser of the Wine walk: Wine hands the sign-in page's
address to the host (winebrowser, then xdg-open, which runs $BROWSER with
it), and this stand-in follows the page as a person clicking through it
would: it loads the page, submits its one form with the form's own fields
and follows the redirects back to the program's loopback listener, whose
confirmation page ends the run.

It trusts the CA in VARNU_TEST_CA_FILE for the service's HTTPS (only a test
may trust a CA of its own) and the plain HTTP of 127.0.0.1. Each page it saw
is appended as a JSON line to VARNU_TEST_BROWSER_TRACE, after a first line
{"given": <the address it was given>}: its address with the query's values
of "token" and "refresh" left out, its status and its text, and each
redirect; the last line {"done": <final address>} or {"failed": <why>}.

usage: signin-page-follower.py <sign-in page address>"""

import html.parser
import json
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request

SECRET_PARAMETERS = ("token", "refresh")


class Forms(html.parser.HTMLParser):
    """The forms of a page: action, method and the named input fields."""

    def __init__(self):
        super().__init__()
        self.forms = []

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag == "form":
            self.forms.append({"action": attributes.get("action") or "",
                               "method": (attributes.get("method") or "get").lower(), "fields": []})
        elif tag == "input" and self.forms and attributes.get("name"):
            self.forms[-1]["fields"].append((attributes["name"], attributes.get("value") or ""))


def without_secrets(address):
    parts = urllib.parse.urlsplit(address)
    query = [(name, "..." if name in SECRET_PARAMETERS else value)
             for name, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True)]
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))


class Trace:
    def __init__(self, path):
        self.path = path

    def write(self, entry):
        if self.path:
            with open(self.path, "a", encoding="utf-8") as trace:
                trace.write(json.dumps(entry) + "\n")


class SecretFreeRedirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects and notes each one in the trace."""

    def __init__(self, trace):
        super().__init__()
        self.trace = trace

    def redirect_request(self, request, body, code, message, headers, address):
        self.trace.write({"address": without_secrets(request.full_url), "status": code,
                          "redirect": without_secrets(address)})
        return super().redirect_request(request, body, code, message, headers, address)


def main():
    trace = Trace(os.environ.get("VARNU_TEST_BROWSER_TRACE"))
    if len(sys.argv) != 2:
        trace.write({"failed": f"expected one address, got {sys.argv[1:]}"})
        sys.exit(__doc__)
    tls = ssl.create_default_context(cafile=os.environ.get("VARNU_TEST_CA_FILE"))
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=tls), SecretFreeRedirects(trace))
    address = sys.argv[1]
    trace.write({"given": without_secrets(address)})
    try:
        # The sign-in page, then its form once, then wherever that leads.
        with opener.open(address, timeout=30) as answer:
            page = answer.read().decode("utf-8", errors="replace")
            trace.write({"address": without_secrets(answer.url), "status": answer.status, "text": page[:2000]})
            forms = Forms()
            forms.feed(page)
        if len(forms.forms) != 1 or forms.forms[0]["method"] != "get":
            raise ValueError(f"the sign-in page has {len(forms.forms)} forms, not one form that uses GET")
        form = forms.forms[0]
        target = urllib.parse.urljoin(address, form["action"])
        target = urllib.parse.urlunsplit(urllib.parse.urlsplit(target)._replace(
            query=urllib.parse.urlencode(form["fields"])))
        with opener.open(target, timeout=30) as answer:
            text = answer.read().decode("utf-8", errors="replace")
            final = without_secrets(answer.url)
            trace.write({"address": final, "status": answer.status, "text": text[:2000]})
        trace.write({"done": final})
    except (OSError, ValueError, urllib.error.URLError) as problem:
        trace.write({"failed": str(problem)})
        sys.exit(1)


if __name__ == "__main__":
    main()
