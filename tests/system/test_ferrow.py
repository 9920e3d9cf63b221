#!/usr/bin/python3
"""The web server on a booted Kestrin, driven through COM1: its self-test run
inline and through the exec call, and the service itself answering curl and
h11 through a loopback forward of a restricted user network.

    test_ferrow.py CASE

The fixtures go onto the data disk between two boots, written into the
service's files/ by the kernel's own store code (ferrow-host seed); the HTTP
checks are the groups the host build passes (ferrow/tests/ferrow_host.py).
"""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from kqemu import Machine, build_dir  # noqa: E402
from test_console import BOOT_TIMEOUT, CMD_TIMEOUT, DATA_BYTES, Console, check, disk  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "ferrow", "tests"))
import ferrow_host  # noqa: E402

ROOT_PROMPT = "root:files> "
TOTALS = b"ferrow selftest: 24 passed, 0 failed\n"


def image(name="kestrin-ferrow.img"):
    return os.path.join(build_dir(), name)


def case_selftest(tmp):
    data = disk(tmp, "data.img", DATA_BYTES)
    with Machine(image=image(), disks=[data], name="ferrow-selftest") as m:
        c = Console(m)
        c.boot()
        c.login("root")
        out = c.cmd("services ferrow selftest", ROOT_PROMPT)
        check(out == TOTALS, f"inline self-test: {out!r}", m)
        out = c.cmd("services ferrow   selftest  ", ROOT_PROMPT)
        check(out == TOTALS, f"self-test with blanks: {out!r}", m)
        # Through the exec call: exit code 0 and the totals line as its whole output.
        out = c.cmd("xtest exec ferrow selftest", ROOT_PROMPT)
        found = re.match(rb"exec: code=(\d+) len=(\d+) ", out)
        check(found and found.group(1) == b"0" and int(found.group(2)) == len(TOTALS), f"exec: {out!r}", m)
        # gsh on the console renders the baked sample pages.
        out = c.cmd("gsh mnt/fw-hello.gsh", ROOT_PROMPT)
        check(b"Six times seven is 42." in out and b"&lt;Kestrin &amp; friends&gt;" in out and
              out.count(b"<li>") == 3, f"hello page: {out!r}", m)
        out = c.cmd("gsh mnt/fw-db.gsh", ROOT_PROMPT)
        check(b"<p>No rows.</p>" in out and b"Query error: no SQL server" in out, f"db page: {out!r}", m)


def ferrow_host_tool():
    return os.path.join(build_dir(), "host", "ferrow-host")


def service_slot(data):
    """The store slot of the service: the one whose access.log ferrow began."""
    for n in range(3, 16):
        r = subprocess.run([ferrow_host_tool(), "cat", data, "logs", "access.log", "--slot", str(n)],
                           capture_output=True)
        if r.returncode == 0 and r.stdout.startswith(b"# ferrow start\n"):
            return n
    raise AssertionError("no slot holds ferrow's access.log")


class Guest(ferrow_host.Client):
    """ferrow running on the booted machine, its logs read through the console."""

    def __init__(self, console, port):
        self.c = console
        self.port = port

    def log(self, name):
        m = self.c.m
        line = f"admin service logs ferrow {name}".encode()
        m.send(line + b"\r")
        got = m.expect(ROOT_PROMPT.encode(), timeout=CMD_TIMEOUT)
        at = got.find(line + b"\r\n")
        check(at >= 0, f"echo of {line!r}", m)
        return got[at + len(line) + 2:-len(ROOT_PROMPT)].decode(errors="replace")

    def wait_log(self, name, line, timeout=60):
        return super().wait_log(name, line, timeout)


def start_service(c, m):
    c.cmd("admin service start ferrow", ROOT_PROMPT)
    m.expect(b"ferrow: listening\n", timeout=CMD_TIMEOUT)


def prepare_service(tmp, data, img, files):
    """Creates the service on a fresh data disk and starts it once (it makes
    its areas and logs), then writes files into its files/ with the store's
    own code while the machine is off."""
    with Machine(image=img, disks=[data], no_reboot=False, name="ferrow-setup") as m:
        c = Console(m)
        c.boot()
        c.login("root")
        c.cmd("admin service create ferrow", ROOT_PROMPT)
        m.send(b"admin reboot\r")
        m.expect(b"rebooting.\n", timeout=CMD_TIMEOUT)
        c.boot()
        c.login("root")
        c.cmd("admin service start ferrow", ROOT_PROMPT)
        m.expect(b"ferrow: logs ready, binding port\n", timeout=CMD_TIMEOUT)
        c.power_off()
    slot = service_slot(data)
    seed = os.path.join(tmp, "seed")
    ferrow_host.seed_tree(seed, files)
    subprocess.run([ferrow_host_tool(), "seed", data, seed, "--slot", str(slot)], check=True)


def case_serve(tmp):
    data = disk(tmp, "data.img", DATA_BYTES)
    prepare_service(tmp, data, image(), ferrow_host.FILES)
    port = ferrow_host.free_port()
    nic = ("e1000", [f"hostfwd=tcp:127.0.0.1:{port}-:80"])
    with Machine(image=image(), disks=[data], nic=nic, name="ferrow-serve") as m:
        c = Console(m)
        c.boot()
        c.login("root")
        start_service(c, m)
        g = Guest(c, port)
        for name in ("default_page", "methods", "paths", "files", "slow", "pages"):
            ferrow_host.GROUPS[name](g)
            print(f"ok   {name}")
        check(b"\n[killed: " in m.output, "the kill line of the faulting gsh on COM1", m)
        out = c.cmd("services ferrow selftest", ROOT_PROMPT)
        check(out.endswith(TOTALS), f"self-test beside the running service: {out!r}", m)
    # The image without gsh: pages are refused with 502.
    with Machine(image=image("kestrin-no-gsh.img"), disks=[data], nic=nic, name="ferrow-no-gsh") as m:
        c = Console(m)
        c.boot()
        c.login("root")
        start_service(c, m)
        g = Guest(c, port)
        status, _, body = ferrow_host.get(g, "/hello.gsh")
        check(status == 502 and body == b"<h1>502 Bad Gateway</h1>", f"no gsh: {status} {body!r}", m)
        g.wait_log("error.log", "502 /hello.gsh gsh-exec-failed")


CASES = {"selftest": case_selftest, "serve": case_serve}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="ferrow-") as tmp:
        CASES[sys.argv[1]](tmp)
    print("ok")
