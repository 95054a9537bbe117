#!/usr/bin/env python3
"""Fails when the engine's folders include each other in a cycle.

Each folder directly under engine/ is one layer (engine/container/richtext is
part of engine/container, a file directly in engine/ belongs to "engine").
A layer may include headers of the layers below it only; an #include from
one layer into another that leads back to the first is a cycle, and the
script prints it with one include line for each step.

It also fails when a file of the app (src/) includes an engine header that
is not one of the engine's public headers (PUBLIC_HEADERS).

Usage: scripts/check_layers.py [source root]   (default: the repository)
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"(engine/[^"]+)"')

# What the app may include: the document and how its snapshot is checked
# at load, its handlers and transactions, values, versions, errors, events,
# shared bytes and the worker threads.
PUBLIC_HEADERS = {
    "engine/common/error.h",
    "engine/common/image_check.h",
    "engine/common/parallel.h",
    "engine/common/value.h",
    "engine/doc/handler.h",
    "engine/doc/quib.h",
    "engine/doc/subscription.h",
    "engine/kv_store/shared_bytes.h",
    "engine/version/version.h",
}


def layer_of(path):
    parts = path.split("/")
    # engine/<folder>/... -> engine/<folder>; engine/<file> -> engine
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def read_edges(root):
    """{from_layer: {to_layer: (file, line number, included path)}}"""
    edges = {}
    for dirpath, _, files in os.walk(os.path.join(root, "engine")):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            src = layer_of(rel)
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    dst = layer_of(m.group(1))
                    if dst != src:
                        edges.setdefault(src, {}).setdefault(dst, (rel, number, m.group(1)))
    return edges


def strongly_connected(edges):
    """Tarjan's algorithm, iterative; yields components of more than one layer."""
    nodes = sorted(set(edges) | {d for targets in edges.values() for d in targets})
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    component.append(top)
                    if top == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return result


def one_cycle(edges, component):
    """A shortest cycle through the component's first layer, as a layer list."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(edges.get(node, {})):
            if nxt not in members:
                continue
            if nxt == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                path.reverse()
                return path + [start]
            if nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return component + [component[0]]


def private_includes(root):
    """[(file, line number, included path)] of app includes outside PUBLIC_HEADERS."""
    found = []
    for dirpath, _, files in os.walk(os.path.join(root, "src")):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) not in PUBLIC_HEADERS:
                        found.append((rel, number, m.group(1)))
    return sorted(found)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    private = private_includes(root)
    for rel, number, included in private:
        print(f"{rel}:{number}: the app includes \"{included}\", which is not a public engine header",
              file=sys.stderr)
    if not private:
        print("app: includes only public engine headers")
    edges = read_edges(root)
    components = strongly_connected(edges)
    if not components:
        print("engine layers: no include cycle between folders")
        return 1 if private else 0
    for component in components:
        cycle = one_cycle(edges, component)
        print("include cycle between engine folders: " + " -> ".join(cycle), file=sys.stderr)
        for a, b in zip(cycle, cycle[1:]):
            rel, number, included = edges[a][b]
            print(f"  {rel}:{number}: #include \"{included}\"", file=sys.stderr)
        if len(component) > len(cycle) - 1:
            print("  (folders in the same knot: " + ", ".join(component) + ")", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
