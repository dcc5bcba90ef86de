#!/usr/bin/env python3
"""Reports loops between the program's source folders.

Every quoted include "folder/file.h" of a source file is an edge from the
file's folder to the included file's folder. The folders must form a graph
without cycles (a folder may include itself, nothing else may come back).
Prints each loop found with one include that makes each step, and exits 1
when there is one; prints the folder graph and exits 0 otherwise.

    check_folder_loops.py <source root> [folder ...]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
DEFAULT_FOLDERS = ["app", "utils", "host", "screen_grabber", "glassveil"]


def edges(root, folders):
    graph = {}
    for top in folders:
        for base, _, files in os.walk(os.path.join(root, top)):
            folder = os.path.relpath(base, root)
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(base, name)
                with open(path, encoding="utf-8") as source:
                    text = source.read()
                for included in INCLUDE.findall(text):
                    target = os.path.dirname(included)
                    if not target or not os.path.exists(os.path.join(root, included)) or target == folder:
                        continue
                    graph.setdefault(folder, {}).setdefault(target, f"{folder}/{name} includes \"{included}\"")
                graph.setdefault(folder, {})
    return graph


def cycles(graph):
    """Strongly connected components with more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in graph.get(node, {}):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    folders = sys.argv[2:] or DEFAULT_FOLDERS
    graph = edges(root, folders)
    loops = cycles(graph)
    if loops:
        for component in loops:
            print("LOOP between folders: " + ", ".join(component))
            members = set(component)
            for folder in component:
                for target, example in sorted(graph[folder].items()):
                    if target in members:
                        print("  " + example)
        return 1
    for folder in sorted(graph):
        targets = sorted(graph[folder])
        print(f"{folder} -> {', '.join(targets) if targets else '(nothing)'}")
    print("no loops between folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
