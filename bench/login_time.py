#!/usr/bin/python3
"""Console timings under TCG: QEMU start to "login: " with boot, root and data
disks (beside QEMU start to a minimal Linux guest's shell prompt), sending a
password to the shell prompt, and the round trip of one builtin (`whoami`) and
one tool (`hello`) typed on COM1. Medians of several runs.

    login_time.py [--build build] [--runs 5]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools", "qemu"))
from kqemu import Machine, settings  # noqa: E402
import boot_time  # noqa: E402

ROOT_BYTES = 16 * 1024 * 1024
DATA_BYTES = 64 * 1024 * 1024
ROUND_TRIPS = 10  # typed commands per run, for the per-command figures


def disk(tmp, name, size):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def med(xs):
    return statistics.median(xs)


def line(what, xs, unit="s", scale=1.0):
    print(f"{what}: median {med(xs) * scale:.3f} {unit} (min {min(xs) * scale:.3f}, max {max(xs) * scale:.3f}, "
          f"{len(xs)} samples)")


def one_run(image, disks, password, to_login, to_prompt, builtin, tool):
    t0 = time.monotonic()
    with Machine(image=image, disks=disks, name="bench-login", kvm=False) as m:
        m.expect(b"login: ", timeout=120)
        to_login.append(time.monotonic() - t0)
        # The password at its own prompt, which does not echo: no log keeps it.
        m.send(b"root\r")
        m.expect(b"password: ", timeout=60)
        t1 = time.monotonic()
        m.send(password + b"\r")
        m.expect(b"root:files> ", timeout=120)
        to_prompt.append(time.monotonic() - t1)
        for cmd, out in ((b"whoami", builtin), (b"hello", tool)):
            for _ in range(ROUND_TRIPS):
                t = time.monotonic()
                m.send(cmd + b"\r")
                m.expect(b"root:files> ", timeout=60)
                out.append(time.monotonic() - t)
        m.send(b"exit\r")
        m.wait_exit(60)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.environ.get("KEST_BUILD", "build"))
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    os.environ["KEST_BUILD"] = os.path.abspath(a.build)
    os.environ.pop("KEST_KVM", None)  # every guest under TCG
    image = os.path.join(a.build, "kestrin.img")
    password = settings()["root_password"].encode()
    to_login, to_prompt, builtin, tool = [], [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        disks = [disk(tmp, "root.img", ROOT_BYTES), disk(tmp, "data.img", DATA_BYTES)]
        # One boot provisions the disks; the measured boots find them ready.
        one_run(image, disks, password, [], [], [], [])
        for _ in range(a.runs):
            one_run(image, disks, password, to_login, to_prompt, builtin, tool)
    line(f"kestrin: QEMU start to 'login: ' (three disks, TCG, {a.runs} runs)", to_login)
    line("kestrin: password sent to shell prompt (50,000-round PBKDF2 under TCG)", to_prompt)
    line("kestrin: `whoami` typed to next prompt", builtin, "ms", 1000)
    line("kestrin: `hello` typed to next prompt (verified load and run)", tool, "ms", 1000)

    if not boot_time.ensure_packages():
        return
    with tempfile.TemporaryDirectory() as tmp:
        guest = boot_time.linux_guest(tmp)
        if guest is None:
            print("login_time: no Linux kernel or busybox found")
            return
        kernel, initrd = guest
        extra = ["-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0"]
        linux = [boot_time.time_to(lambda: Machine(image=None, name="bench-linux", kvm=False, extra_args=extra),
                                   boot_time.LINUX_PROMPT, 180) for _ in range(a.runs)]
    line(f"linux ({os.path.basename(kernel)} + busybox initramfs): QEMU start to shell prompt", linux)
    print(f"ratio kestrin login prompt / linux prompt: {med(to_login) / med(linux):.3f} (goal: under 0.1; "
          f"'login: ' goal 0.5 s)")


if __name__ == "__main__":
    main()
