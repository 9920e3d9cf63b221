#!/usr/bin/python3
"""TCP, HTTP GET and the network calls on QEMU's restricted user network:
curl against the console's `serve`, downloads from python's http.server on
loopback through a guestfwd (SHA-256 on both ends), the calls through
/bin/xtest net with a host client behind a hostfwd.

    test_net_tcp.py CASE [CARD]
"""

import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "qemu"))
from kqemu import Machine, settings  # noqa: E402

PY = "/usr/bin/python3"
BOOT_TIMEOUT = 300
CMD_TIMEOUT = 120
PROMPT = b"alder:files> "
SERVE_BODY = b"Hello from Kestrin!\r\n"
FWD_IP = "10.0.2.100"  # the guestfwd address of the loopback web server


def check(cond, what, m=None):
    if not cond:
        log = m.output.decode(errors="replace")[-4000:] if m is not None else ""
        raise AssertionError(f"{what}\nCOM1 log (end):\n{log}")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class WebServer:
    """python -m http.server on loopback, serving a temporary folder."""

    def __init__(self, files):
        self.dir = tempfile.mkdtemp(prefix="kest-web-")
        for name, data in files.items():
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        self.port = free_port()
        self.proc = subprocess.Popen([PY, "-m", "http.server", "--bind", "127.0.0.1", str(self.port)],
                                     cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("http.server did not start")

    def guestfwd(self):
        return f"guestfwd=tcp:{FWD_IP}:80-cmd:socat - TCP:127.0.0.1:{self.port}"

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Session:
    def __init__(self, m):
        self.m = m

    def login(self):
        self.m.expect(b"login: ", timeout=BOOT_TIMEOUT)
        self.m.send(b"alder " + settings()["alder_password"].encode() + b"\r")
        self.m.expect(PROMPT, timeout=CMD_TIMEOUT)

    def run(self, line, timeout=CMD_TIMEOUT):
        """Types a line; returns what came before the next prompt (the echo cut off)."""
        self.m.send(line.encode() + b"\r")
        out = self.m.expect(PROMPT, timeout=timeout).decode(errors="replace")
        first = out.find("\n")
        out = out[first + 1:] if first >= 0 else ""
        return out[: -len(PROMPT)] if out.endswith(PROMPT.decode()) else out

    def no_fault(self):
        check(b"[KERNEL" not in self.m.output and b"[killed" not in self.m.output, "a fault", self.m)


def machine(card, rules, name):
    return Machine(image=os.path.join(os.environ.get("KEST_BUILD", "build"), "kestrin.img"),
                   nic=(card, rules), name=name)


# ---- cases ----

def case_serve(card):
    """`serve` answers curl once; downloads through the guestfwd arrive whole; ps counts sockets."""
    files = {"f": os.urandom(1 << 20), "small": b"kestrin small file\n"}
    web = WebServer(files)
    port = free_port()
    try:
        with machine(card, [f"hostfwd=tcp:127.0.0.1:{port}-:8080", web.guestfwd()], f"tcp-serve-{card}") as m:
            s = Session(m)
            s.login()
            m.send(b"serve\r")
            m.expect(b"listening on :8080 (one request)...\n", timeout=CMD_TIMEOUT)
            curl = subprocess.run(["curl", "-s", "--max-time", "60", f"http://127.0.0.1:{port}/"],
                                  capture_output=True, timeout=90)
            check(curl.returncode == 0 and curl.stdout == SERVE_BODY, f"curl got {curl!r}", m)
            out = m.expect(PROMPT, timeout=CMD_TIMEOUT).decode(errors="replace")
            check("request: GET / HTTP/1.1\nserved + closed\n" in out, f"serve printed {out!r}", m)
            out = s.run("ports")
            check(out == "PROTO  LOCAL   STATE       PEER                 TASK\n(no active sockets)\n",
                  f"ports after serve: {out!r}", m)

            want = hashlib.sha256(files["f"]).hexdigest()
            for k in range(5):
                t = time.time()
                out = s.run(f"xtest net get {FWD_IP}/f")
                check(f"body={1 << 20} sha256={want}\n" in out, f"download {k}: {out!r}", m)
                print(f"{card}: 1 MiB download {k}: {time.time() - t:.2f} s wall (console round trip included)")

            out = s.run(f"http {FWD_IP}")
            check(out.startswith(f"GET http://{FWD_IP}/\nHTTP/1.0 200 OK\r\n"), f"http: {out[:200]!r}", m)
            check(re.search(r"\n--- \d+ bytes received ---\n$", out) is not None, f"http tail: {out[-100:]!r}", m)

            # A listener of a tool run inline is gone with the tool; ps counts what is open.
            out = s.run("xtest net listen 9000")
            check(out == "listen: 0\n", f"listen: {out!r}", m)
            out = s.run("ps")
            check("\nresources: " in out and ", sockets 0/32, " in out, f"ps: {out!r}", m)
            s.no_fault()
    finally:
        web.close()


def case_connect(card):
    """Call 23: a reset from slirp gives -1 at once; an address nobody answers after the eight waits."""
    web = WebServer({"x": b"x"})
    try:
        with machine(card, [web.guestfwd()], f"tcp-connect-{card}") as m:
            s = Session(m)
            s.login()
            out = s.run(f"xtest net connect {FWD_IP} 80")
            check(re.fullmatch(r"connect: \d+\n", out) is not None, f"connect to the forward: {out!r}", m)
            t = time.time()
            out = s.run("xtest net connect 10.0.2.2 81")
            quick = time.time() - t
            check(out == "connect: -1\n" and quick < 20, f"connect to a closed port: {out!r} in {quick:.1f} s", m)
            t = time.time()
            out = s.run("xtest net connect 10.0.2.99 80", timeout=600)
            slow = time.time() - t
            check(out == "connect: -1\n", f"connect to a silent address: {out!r}", m)
            print(f"{card}: refused connect {quick:.2f} s; unanswered connect (nine ARP probes) {slow:.1f} s (TCG wall)")
            out = s.run("ports")
            check(out.endswith("(no active sockets)\n"), f"ports: {out!r}", m)
            s.no_fault()
    finally:
        web.close()


def case_calls(card):
    """The calls through xtest net: echo with a host client, call 24, call 15 beside curl,
    the receive time-out, and every ownership refusal."""
    small = b"kestrin small file\n" * 20
    web = WebServer({"small": small})
    port = free_port()
    try:
        with machine(card, [f"hostfwd=tcp:127.0.0.1:{port}-:7000", web.guestfwd()], f"tcp-calls-{card}") as m:
            s = Session(m)
            s.login()

            # Echo: listen, accept, recv, send against a host client.
            m.send(b"xtest net echo 7000\r")
            m.expect(b"echo: listening ", timeout=CMD_TIMEOUT)
            payload = os.urandom(100_000)
            got = b""
            with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
                c.sendall(payload)
                c.shutdown(socket.SHUT_WR)
                while True:
                    b = c.recv(65536)
                    if not b:
                        break
                    got += b
            out = m.expect(PROMPT, timeout=CMD_TIMEOUT).decode(errors="replace")
            check(got == payload, f"echoed {len(got)} of {len(payload)} bytes", m)
            check(f"echo: {len(payload)} bytes\n" in out, f"echo: {out!r}", m)

            # Call 24 twice: two listeners on 30021; the tagged value is no handle.
            out = s.run("xtest net l30021")
            mt = re.fullmatch(r"l30021: 0x754500([0-9a-f]{2}) 0x754500([0-9a-f]{2})\nl30021 tagged: -1 -1 -1 -1\n", out)
            check(mt is not None and mt.group(1) != mt.group(2), f"call 24: {out!r}", m)

            # Call 15 gives what curl -0 -i gets (but the Date line).
            out = s.run(f"xtest net show {FWD_IP}/small")
            curl = subprocess.run(["curl", "-s", "-0", "-i", f"http://127.0.0.1:{web.port}/small"],
                                  capture_output=True, timeout=60).stdout.decode()

            def strip(t):
                return [ln for ln in t.replace("\r", "").split("\n") if not ln.startswith("Date:")]
            check(strip(out) == strip(curl), f"call 15 {out!r} vs curl {curl!r}", m)
            check(s.run("xtest net get /x") == "get: -1\n", "call 15 with no host", m)

            # Call 18 with a 2,000 ms time-out on a connection nobody writes to.
            m.send(f"xtest net idle {FWD_IP} 80 2000\r".encode())
            m.expect(b"idle: connected\n", timeout=CMD_TIMEOUT)
            t = time.time()
            m.expect(b"idle: 0\n", timeout=60)
            waited = time.time() - t
            m.expect(PROMPT, timeout=CMD_TIMEOUT)
            check(1.8 <= waited <= 10, f"call 18 time-out took {waited:.2f} s", m)

            # Ownership: a FREE handle; another task's handle and port; call 17 on a connection.
            check(s.run("xtest net probe 5") == "probe: -1 -1 -1 -1\n", "FREE handle", m)
            out = s.run("xtest net hold 7100")
            check(out == "hold: listening 0\nprobe: -1 -1 -1 -1\nlisten: -1\n", f"other task's: {out!r}", m)
            check(s.run(f"xtest net onconn {FWD_IP} 80") == "onconn: -1\n", "call 17 on a connection", m)
            out = s.run("ports")
            check(out.endswith("(no active sockets)\n"), f"ports after the tools: {out!r}", m)
            s.no_fault()
    finally:
        web.close()


CASES = {"serve": case_serve, "connect": case_connect, "calls": case_calls}

if __name__ == "__main__":
    CASES[sys.argv[1]](sys.argv[2] if len(sys.argv) > 2 else "e1000")
    print("ok")
