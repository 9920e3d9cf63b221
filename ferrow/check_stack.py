#!/usr/bin/python3
"""ferrow's stack budget: every buffer lives in its main frame, so the deepest
call chain from the program's entry must fit the program stack with room to
spare. Reads the call graphs with frame sizes that g++ writes beside the
objects (-fcallgraph-info=su) and fails when the deepest path from the entry
is over the budget, when a frame is unbounded, or when a call goes through a
pointer or into an unknown function (no bound can then be given).

    check_stack.py BUDGET_BYTES FILE.ci...
"""

import re
import sys

ENTRY = "kest_program_main"
# Leaf routines of the runtime outside the graphs, and what they may use.
LEAVES = {"memcpy": 64, "memset": 64, "memmove": 64, "memcmp": 64}
START_ALLOWANCE = 64  # _start and the runtime's start function above the entry

NODE = re.compile(r'^node: \{ title: "([^"]*)" label: "([^"]*)"')
EDGE = re.compile(r'^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"')
SIZE = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")


def main(argv):
    budget = int(argv[1])
    sizes, names, edges = {}, {}, {}
    unbounded = []
    for path in argv[2:]:
        with open(path) as f:
            for line in f:
                m = NODE.match(line)
                if m:
                    title, label = m.groups()
                    names[title] = label.split("\\n")[0]
                    s = SIZE.search(label)
                    if s:
                        sizes[title] = int(s.group(1))
                        if "dynamic" in s.group(2) and "bounded" not in s.group(2):
                            unbounded.append(names[title])
                    continue
                m = EDGE.match(line)
                if m:
                    edges.setdefault(m.group(1), set()).add(m.group(2))
    errors = [f"unbounded frame: {n}" for n in unbounded]

    def size_of(title):
        if title in sizes:
            return sizes[title]
        base = title.split(":")[-1]
        if base in LEAVES:
            return LEAVES[base]
        if title.startswith("__indirect_call"):
            errors.append("a call through a pointer")
        else:
            errors.append(f"call into an unknown function: {names.get(title, title)}")
        return 0

    deepest = {}

    def depth(title, stack):
        if title in stack:
            errors.append("recursion: " + " -> ".join(names.get(t, t) for t in stack + [title]))
            return 0, []
        if title in deepest:
            return deepest[title]
        best, chain = 0, []
        for callee in edges.get(title, ()):
            d, c = depth(callee, stack + [title])
            if d > best:
                best, chain = d, c
        res = (size_of(title) + best, [title] + chain)
        deepest[title] = res
        return res

    entries = [t for t in sizes if names.get(t, "").split("(")[0].endswith(ENTRY)]
    if not entries:
        print(f"stack: no {ENTRY} in the call graphs")
        return 1
    total, chain = depth(entries[0], [])
    total += START_ALLOWANCE
    print(f"stack: deepest path {total} bytes of {budget}:")
    for t in chain:
        print(f"  {size_of(t):>6}  {names.get(t, t)}")
    for e in sorted(set(errors)):
        print("stack: " + e)
    if errors or total > budget:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
