#!/usr/bin/python3
"""`make run`'s harness (kqemu.py run) as a user meets it: its exit status
after the system powers itself off, and after a QEMU that could not start.

    test_make_run.py CASE
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

from kqemu import build_dir, root_dir, settings

KQEMU = os.path.join(root_dir(), "tools", "qemu", "kqemu.py")


def start(state, env=None):
    # make run writes to its boot disk; other tests boot the same image, so
    # this one runs a copy.
    build = os.path.join(state, "build")
    os.makedirs(build, exist_ok=True)
    subprocess.run(["cp", "--sparse=always", os.path.join(build_dir(), "kestrin.img"), build], check=True)
    env = dict(env or os.environ, KEST_RUN_NO_FORWARDS="1", KEST_BUILD=build_dir())
    return subprocess.Popen([sys.executable, KQEMU, "run", "--build", build, "--state", os.path.join(state, "disks")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)


def until(p, seen, pattern, timeout=300):
    end = time.time() + timeout
    while pattern not in seen[0] and time.time() < end:
        ready, _, _ = select.select([p.stdout], [], [], 1)
        if ready:
            data = os.read(p.stdout.fileno(), 4096)
            if not data:
                break
            seen[0] += data
    if pattern not in seen[0]:
        raise AssertionError(f"{pattern!r} not seen; output ends {seen[0][-300:]!r}")


def case_poweroff(state):
    p = start(state)
    seen = [b""]
    until(p, seen, b"login: ")
    p.stdin.write(b"root " + settings()["root_password"].encode() + b"\r")
    p.stdin.flush()
    until(p, seen, b"root:files> ")
    p.stdin.write(b"exit\r")
    p.stdin.flush()
    until(p, seen, b"powering off.")
    code = p.wait(120)
    assert code == 0, f"status {code} after the system powered off"


def case_nostart(state):
    # The real QEMU, given an option it refuses: it ends with status 1 before
    # any guest runs, which must not read as a clean power-off.
    wrap = os.path.join(state, "bin")
    os.makedirs(wrap)
    real = shutil.which("qemu-system-x86_64")
    with open(os.path.join(wrap, "qemu-system-x86_64"), "w") as f:
        f.write(f"#!/bin/sh\nexec {real} -no-such-option \"$@\"\n")
    os.chmod(os.path.join(wrap, "qemu-system-x86_64"), 0o755)
    env = dict(os.environ, PATH=wrap + os.pathsep + os.environ["PATH"])
    p = start(state, env)
    out = p.communicate(timeout=120)[0]
    assert p.returncode == 1, f"status {p.returncode} for a QEMU that did not start: {out[-300:]!r}"


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    tmp = tempfile.mkdtemp(prefix="kest-makerun-")
    try:
        CASES[argv[1]](tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{argv[1]}: ok")


if __name__ == "__main__":
    main(sys.argv)
