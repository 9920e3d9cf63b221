#!/usr/bin/python3
"""Checks that no kernel file includes a header of a higher layer.

The kernel's layers, lowest first, are its folders (kernel/README.md):

    base, arch, mm, task, hal, trust, store, program, net, syscalls, console, main

A file may include headers of its own layer and of lower ones. The typed
register access (arch/x86_64/x86.hpp) ranks with base, since a lock is the
interrupt flag and PAUSE, and therefore includes no kernel header at all. Calls
that have to go upward run through the start-up hooks of base/hooks.hpp, the one
header every layer may include for that purpose.

Kernel includes name their folder from the include root kernel/ ("store/vfs.hpp");
one that only resolves beside the including file is refused, since it hides the
layer it reaches into. A folder that is not in the order is refused too: a new
subsystem gets its place in the order first.

Usage: check_layering.py KERNEL_DIR
"""

import pathlib
import re
import sys

LAYERS = ["base", "arch", "mm", "task", "hal", "trust", "store", "program", "net", "syscalls", "console", "main"]
RANK = {name: i for i, name in enumerate(LAYERS)}
# Headers that rank other than their folder.
RANKED_AS = {"arch/x86_64/x86.hpp": "base"}
# The only header that carries calls upward; it ranks with base, so including it is never upward.
HOOKS = "base/hooks.hpp"
# Headers that must include no kernel header.
LEAVES = {"arch/x86_64/x86.hpp"}
SUFFIXES = {".cpp", ".hpp", ".S", ".h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(rel):
    """Layer of a path relative to kernel/, or None for a folder outside the order."""
    if rel in RANKED_AS:
        return RANKED_AS[rel]
    parts = rel.split("/")
    if len(parts) == 1:
        return "main"
    return parts[0] if parts[0] in RANK else None


def check(kernel):
    problems = []
    files = sorted(p for p in kernel.rglob("*") if p.is_file() and p.suffix in SUFFIXES)
    for path in files:
        rel = path.relative_to(kernel).as_posix()
        own = layer_of(rel)
        if own is None:
            problems.append(f"kernel/{rel}: folder {rel.split('/')[0]}/ has no place in the layer order")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(1)
            where = f"kernel/{rel}:{number}"
            if rel in LEAVES:
                problems.append(f"{where}: includes \"{name}\"; this header must include no kernel header")
                continue
            if not (kernel / name).is_file():
                if (path.parent / name).is_file():
                    folder = (path.parent / name).relative_to(kernel).as_posix()
                    problems.append(f"{where}: includes \"{name}\"; name its folder: \"{folder}\"")
                continue  # not a kernel header (support, trust library, boot, ABI, generated)
            if name == HOOKS:
                continue
            theirs = layer_of(name)
            if theirs is None:
                problems.append(f"{where}: includes \"{name}\", whose folder has no place in the layer order")
            elif RANK[theirs] > RANK[own]:
                problems.append(f"{where}: layer {own} includes \"{name}\" of the higher layer {theirs}")
    return files, problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    kernel = pathlib.Path(sys.argv[1]).resolve()
    files, problems = check(kernel)
    if not files:
        print(f"layering: no kernel files under {kernel}", file=sys.stderr)
        return 1
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} include(s) break the layer order "
              f"({', '.join(LAYERS)}); carry an upward call through {HOOKS}")
        return 1
    print(f"layering: {len(files)} kernel files keep the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
