#!/usr/bin/env python3
"""Reports class members whose name says private but whose declaration is public.

A leading underscore marks a private member. Every header under the given
source folders is read; a member of a class or struct named "_x" that is
declared under "public:", "public Q_SLOTS:" (or "slots") or "Q_SIGNALS:", or
in a struct before any access label, is reported with its place. Tests reach
private members through a friend "<Class>TestAccess" in tests/support.

Prints each such member and exits 1 when there is one; prints "no public
members with a private name" and exits 0 otherwise.

    check_private_names.py <source root> [folder ...]
"""
import os
import re
import sys

DEFAULT_FOLDERS = ["app", "utils", "host", "screen_grabber", "glassveil"]

PENDING: set[str] = set()

TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<number>\d[\w.']*)
  | (?P<scope>::)
  | (?P<punct>.)
""", re.X | re.S)

ACCESS = {"public": "public", "protected": "protected", "private": "private"}
SLOT_WORDS = {"Q_SLOTS", "slots"}
SIGNAL_WORDS = {"Q_SIGNALS", "signals"}


def strip(text):
    """The text without comments, string and character literals or preprocessor lines, line breaks kept."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # A directive runs to the end of its line, continued by a backslash.
            while i < n and not (text[i] == "\n" and text[i - 1] != "\\"):
                if text[i] == "\n":
                    out.append("\n")
                i += 1
            continue
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
            continue
        raw = re.match(r'R"([^(\s]*)\(', text[i:i + 20])
        if raw:
            end = text.find(")" + raw.group(1) + '"', i)
            end = n if end < 0 else end + len(raw.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def tokens(text):
    line = 1
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        value = m.group()
        if kind != "ws":
            yield kind, value, line
        line += value.count("\n")


def declared_name(statement):
    """The identifier a member declaration declares, or None."""
    toks = [t for t in statement]
    # Leading macros such as Q_OBJECT, Q_INVOKABLE or Q_PROPERTY(...).
    while toks and toks[0][0] == "ident" and re.fullmatch(r"Q_[A-Z_]+", toks[0][1]):
        toks.pop(0)
        if toks and toks[0][1] == "(":
            depth = 0
            while toks:
                value = toks.pop(0)[1]
                depth += value == "("
                depth -= value == ")"
                if depth == 0:
                    break
    if not toks or toks[0][1] in {"friend", "using", "typedef", "enum", "static_assert", "class", "struct", "union"}:
        return None
    angle = 0
    last = None
    for kind, value, line in toks:
        if kind == "ident" and value == "operator":
            return None
        if value == "<":
            angle += 1
        elif value == ">":
            angle = max(0, angle - 1)
        elif angle == 0 and value in {"(", "=", "[", ":"}:
            return last
        if kind == "ident":
            last = (value, line)
    return last


def check_header(path, rel):
    with open(path, encoding="utf-8") as source:
        toks = list(tokens(strip(source.read())))
    found = []
    # Each scope: [kind, name, access, statement]; kind is "class" or "other".
    scopes = [["other", None, None, []]]
    i = 0
    while i < len(toks):
        kind, value, line = toks[i]
        scope = scopes[-1]
        statement = scope[3]
        if value == "{":
            parens = sum(t[1] == "(" for t in statement) - sum(t[1] == ")" for t in statement)
            words = [t[1] for t in statement]
            head = next((w for w in ("class", "struct", "union") if w in words), None)
            if head and "enum" not in words and parens == 0 and "(" not in words:
                after = words[words.index(head) + 1:]
                name = next((w for w in after if re.fullmatch(r"[A-Za-z_]\w*", w)
                             and w not in {"final", "alignas"} and not re.fullmatch(r"[A-Z_]+_EXPORT", w)), None)
                scopes.append(["class", name, "private" if head == "class" else "public", []])
                i += 1
                continue
            if scope[0] == "class":
                if parens == 0:
                    report(found, rel, scope, statement)
                # Skip the body or initialiser as a whole.
                depth = 0
                while i < len(toks):
                    depth += toks[i][1] == "{"
                    depth -= toks[i][1] == "}"
                    i += 1
                    if depth == 0:
                        break
                if parens == 0:
                    if assigns(statement) or (i < len(toks) and toks[i][1] in {";", ","}):
                        continue  # an initialiser: the statement ends at its ";"
                    statement.clear()
                else:
                    statement.append(("punct", "{}", line))
                continue
            scopes.append(["other", None, None, []])
            statement.clear()
            i += 1
            continue
        if value == "}":
            if len(scopes) > 1:
                scopes.pop()
            scopes[-1][3].clear()
            i += 1
            continue
        if value == ";":
            if scope[0] == "class":
                report(found, rel, scope, statement)
            statement.clear()
            i += 1
            continue
        if value == ":" and scope[0] == "class" and statement:
            words = [t[1] for t in statement]
            if words[-1] in ACCESS:
                scope[2] = ACCESS[words[-1]]
                statement.clear()
                i += 1
                continue
            if words[-1] in SLOT_WORDS and len(words) >= 2 and words[-2] in ACCESS:
                scope[2] = ACCESS[words[-2]]
                statement.clear()
                i += 1
                continue
            if words[-1] in SIGNAL_WORDS:
                scope[2] = "public"
                statement.clear()
                i += 1
                continue
        statement.append((kind, value, line))
        i += 1
    return found


def assigns(statement):
    """Whether the statement holds an "=" outside parentheses: an initialiser follows."""
    depth = 0
    for _, value, _ in statement:
        depth += value == "("
        depth -= value == ")"
        if depth == 0 and value == "=":
            return True
    return False


def report(found, rel, scope, statement):
    if scope[2] != "public":
        return
    name = declared_name(statement)
    if name and re.fullmatch(r"_[A-Za-z0-9]\w*", name[0]):
        entry = f"{rel}:{name[1]}: {scope[1]}::{name[0]} is public"
        if entry not in found:  # a braced initialiser ends the statement it began
            found.append(entry)


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    root = argv[1]
    folders = argv[2:] or DEFAULT_FOLDERS
    found = []
    for top in folders:
        for base, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(".h"):
                    continue
                path = os.path.join(base, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if rel in PENDING:
                    continue
                found.extend(check_header(path, rel))
    if found:
        print("\n".join(found))
        print(f"members with a private name declared public: {len(found)}")
        return 1
    print("no public members with a private name")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
