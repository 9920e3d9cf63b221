#!/usr/bin/python3
"""Checks that every C++ source of the tree is as clang-format-14 formats it.

The style is the tree's .clang-format. The formatter is pinned to
clang-format-14 (tools/deps.sh installs it): other versions format some
constructs differently, and the check must give the same answer everywhere.
Build directories (any folder holding a CMakeCache.txt) and hidden folders are
skipped. To fix a file: clang-format-14 -i FILE.

Usage: check_format.py SOURCE_DIR
"""

import concurrent.futures
import difflib
import pathlib
import shutil
import subprocess
import sys

FORMATTER = "clang-format-14"
SUFFIXES = {".cpp", ".hpp", ".h"}
SHOWN_LINES = 12  # of each file's difference


def sources(root):
    found = []
    stack = [root]
    while stack:
        folder = stack.pop()
        if (folder / "CMakeCache.txt").exists():
            continue
        for entry in sorted(folder.iterdir()):
            if entry.name.startswith("."):
                continue
            if entry.is_dir():
                stack.append(entry)
            elif entry.suffix in SUFFIXES and entry.is_file():
                found.append(entry)
    return sorted(found)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1]).resolve()
    tool = shutil.which(FORMATTER)
    if not tool:
        print(f"format: {FORMATTER} not found (tools/deps.sh installs it)", file=sys.stderr)
        return 1
    files = sources(root)
    if not files:
        print(f"format: no C++ sources under {root}", file=sys.stderr)
        return 1
    style = f"--style=file:{root / '.clang-format'}"

    def formatted(path):
        return subprocess.run([tool, style, str(path)], capture_output=True, text=True, check=False)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(formatted, files))
    differing = []
    for path, want in zip(files, results):
        rel = path.relative_to(root).as_posix()
        if want.returncode != 0:
            print(f"{rel}: {FORMATTER} failed: {want.stderr.strip()}")
            differing.append(rel)
            continue
        have = path.read_text()
        if want.stdout != have:
            differing.append(rel)
            diff = list(difflib.unified_diff(have.splitlines(), want.stdout.splitlines(), f"{rel} (as it is)",
                                             f"{rel} (formatted)", lineterm="", n=0))
            print("\n".join(diff[:SHOWN_LINES]))
            if len(diff) > SHOWN_LINES:
                print(f"... ({len(diff) - SHOWN_LINES} more lines)")
    if differing:
        print(f"format: {len(differing)} of {len(files)} files differ from {FORMATTER}; run {FORMATTER} -i on:")
        for rel in differing:
            print(f"  {rel}")
        return 1
    print(f"format: {len(files)} files as {FORMATTER} formats them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
