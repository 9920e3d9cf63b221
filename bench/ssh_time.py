#!/usr/bin/python3
"""SSH timings under TCG, with OpenSSH's client on loopback: key login plus one
command, password login, exec output of 1 MiB and of 60 KiB, and a console
`whoami` round trip with four idle sessions open and with none; beside the
same client against Dropbear 2022.83 in a minimal Linux guest (key login plus
`true`, 1 MiB of exec output). Medians of several runs, and their ratios.

    ssh_time.py [--build build] [--runs 5]
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "qemu"))
from kqemu import Machine, settings  # noqa: E402

# The shared folder lies beside the checkout (or beside the folder of worktrees).
ANCHORS = [os.path.join(HERE, *([".."] * up), "shared", "anchors", "linux-guest-dropbear.sh") for up in (2, 3)]
ANCHOR = next((a for a in ANCHORS if os.path.exists(a)), ANCHORS[0])
DATA_BYTES = 64 * 1024 * 1024
MIB = 1048576


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def ssh_cmd(port, key=None, password=False):
    cmd = ["ssh", "-F", "/dev/null", "-p", str(port), "-o", "UserKnownHostsFile=/dev/null",
           "-o", "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=60"]
    if password:
        return ["sshpass", "-e"] + cmd + ["-o", "PubkeyAuthentication=no"]
    return cmd + ["-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"]


def timed(cmd, want_bytes=None, env=None):
    e = dict(os.environ)
    e.update(env or {})
    t0 = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, env=e, timeout=300)
    dt = time.monotonic() - t0
    if r.returncode != 0 or (want_bytes is not None and len(r.stdout) != want_bytes):
        raise RuntimeError(f"{cmd[-1]!r}: exit {r.returncode}, {len(r.stdout)} bytes, {r.stderr[-300:]!r}")
    return dt


def med(xs):
    return statistics.median(xs)


def line(what, xs):
    print(f"{what}: median {med(xs):.3f} s (min {min(xs):.3f}, max {max(xs):.3f}, {len(xs)} runs)", flush=True)


def kestrin(build, runs, tmp):
    port = free_port()
    data = os.path.join(tmp, "data.img")
    with open(data, "wb") as f:
        f.truncate(DATA_BYTES)
    key = os.path.join(build, "mnt_ssh_key")
    res = {}
    with Machine(image=os.path.join(build, "kestrin.img"), disks=[data], name="bench-ssh", kvm=False,
                 nic=("e1000", [f"hostfwd=tcp:127.0.0.1:{port}-:2222"])) as m:
        m.expect(b"login: ", timeout=300)
        m.expect(b"sshd: listening on :2222", timeout=300)
        k = ssh_cmd(port, key) + ["alder@127.0.0.1"]
        timed(k + ["whoami"])  # the first session also draws the host key
        res["key"] = [timed(k + ["whoami"], 6) for _ in range(runs)]
        pw = {"SSHPASS": settings()["alder_password"]}
        res["password"] = [timed(ssh_cmd(port, password=True) + ["alder@127.0.0.1", "whoami"], 6, pw)
                           for _ in range(runs)]
        res["mib"] = [timed(k + ["xtest print 1048576"], MIB) for _ in range(runs)]
        res["60k"] = [timed(k + ["xtest print 61440"], 61440) for _ in range(runs)]

        m.send(f"root {settings()['root_password']}\r".encode())
        m.expect(b"root:files> ", timeout=120)

        def console_rounds(n=10):
            out = []
            for _ in range(n):
                t0 = time.monotonic()
                m.send(b"whoami\r")
                m.expect(b"root\nroot:files> ", timeout=120)
                out.append(time.monotonic() - t0)
            return out

        res["console"] = console_rounds()
        idle = [subprocess.Popen(ssh_cmd(port, key) + ["-tt", "alder@127.0.0.1"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(4)]
        time.sleep(20)  # logged in and idle at their prompts
        res["console4"] = console_rounds()
        for p in idle:
            p.kill()
            p.wait()
    return res


def linux(runs, tmp):
    if not os.path.exists(ANCHOR) or not shutil.which("dropbear") or not os.path.exists("/bin/busybox"):
        return None
    work = os.path.join(tmp, "linux")
    os.makedirs(work)
    ck = os.path.join(work, "ck")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ck], check=True)
    subprocess.run(["dropbearkey", "-t", "ed25519", "-f", os.path.join(work, "dbhk")], capture_output=True, check=True)
    r = subprocess.run(["bash", ANCHOR, os.path.join(work, "out")], cwd=work, capture_output=True)
    if r.returncode != 0:
        print(f"linux guest not built: {r.stderr[-300:]!r}")
        return None
    out = os.path.join(work, "out")
    port = free_port()
    extra = ["-kernel", os.path.join(out, "vmlinuz"), "-initrd", os.path.join(out, "initrd.cpio.gz"),
             "-append", "console=ttyS0 quiet"]
    res = {}
    with Machine(image=None, name="bench-ssh-linux", kvm=False, extra_args=extra,
                 nic=("e1000", [f"hostfwd=tcp:127.0.0.1:{port}-:22"])) as m:
        m.expect(b"guest: login: ", timeout=300)
        k = ssh_cmd(port, ck) + ["root@127.0.0.1"]
        for _ in range(30):
            try:
                timed(k + ["true"])
                break
            except RuntimeError:
                time.sleep(2)
        res["key"] = [timed(k + ["true"], 0) for _ in range(runs)]
        res["mib"] = [timed(k + [f"head -c {MIB} /dev/zero"], MIB) for _ in range(runs)]
    return res


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.environ.get("KEST_BUILD", "build"))
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    os.environ["KEST_BUILD"] = build
    os.environ.pop("KEST_KVM", None)  # both guests under TCG
    with tempfile.TemporaryDirectory() as tmp:
        k = kestrin(build, a.runs, tmp)
        line("kestrin: key login + whoami", k["key"])
        line("kestrin: password login + whoami", k["password"])
        line("kestrin: exec output of 1 MiB (xtest print 1048576)", k["mib"])
        line("kestrin: exec output of 60 KiB", k["60k"])
        line("kestrin: console whoami, no sessions", k["console"])
        line("kestrin: console whoami, 4 idle sessions", k["console4"])
        print(f"ratio console whoami 4 idle / none: {med(k['console4']) / med(k['console']):.3f}")
        lx = linux(a.runs, tmp)
    if lx is None:
        print("linux guest with dropbear: not available here")
        return
    line("linux+dropbear: key login + true", lx["key"])
    line("linux+dropbear: exec output of 1 MiB", lx["mib"])
    print(f"ratio kestrin/dropbear key login: {med(k['key']) / med(lx['key']):.3f} (goal: at or below 1)")
    print(f"ratio kestrin/dropbear 1 MiB: {med(k['mib']) / med(lx['mib']):.3f} (goal: at or below 1)")


if __name__ == "__main__":
    main()
