#!/usr/bin/python3
"""TCP, HTTP GET and the network calls on QEMU's restricted user network:
curl against the console's `serve`, downloads from python's http.server on
loopback through a guestfwd (SHA-256 on both ends), the calls through
`xtest net` with a host client behind a hostfwd, (rig P) crafted and
damaged segments from this script as the card's whole network, and (rig C,
inside tests/system/netns.py) `http web.test` on a LAN served by dnsmasq and
5 MiB from Linux under nftables loss.

    test_net_tcp.py CASE [CARD]   (CASE: serve, connect, calls, peer, c-http, c-loss)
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
from kqemu import Machine, Nic, settings  # noqa: E402

PY = "/usr/bin/python3"
BOOT_TIMEOUT = 300
CMD_TIMEOUT = 120
PROMPT = b"alder:files> "
SERVE_BODY = b"Hello from Kestrin!\r\n"
# The SSH service orrin (task 1) listens from boot whenever there is a card.
ORRIN_ROW = "tcp    :2222  LISTEN      0.0.0.0:0      1\n"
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
        # The SSH service's listening line, printed once the console waits for a key.
        if re.search(rb"sshd: listening on :2222[^\n]*\n", self.m.output) is None:
            self.m.expect(re.compile(rb"sshd: listening on :2222[^\n]*\n"), timeout=BOOT_TIMEOUT)
        self.m.send(b"alder " + settings()["alder_password"].encode() + b"\r")
        self.m.expect(PROMPT, timeout=CMD_TIMEOUT)

    def without_ssh_service(self):
        """Stops the SSH service from the login prompt: its loop reaps half-open
        connections and holds a socket, which a rig that counts slots must not see."""
        self.m.expect(b"login: ", timeout=BOOT_TIMEOUT)
        self.m.expect(re.compile(rb"sshd: listening on :2222[^\n]*\n"), timeout=BOOT_TIMEOUT)
        self.m.send(b"root " + settings()["root_password"].encode() + b"\r")
        self.m.expect(b"root:files> ", timeout=CMD_TIMEOUT)
        self.m.send(b"admin service stop orrin\r")
        self.m.expect(b"sshd: stopped\n", timeout=CMD_TIMEOUT)
        self.m.send(b"logout\r")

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
            check(out == "PROTO  LOCAL   STATE       PEER                 TASK\n" + ORRIN_ROW,
                  f"ports after serve: only the SSH service's listener: {out!r}", m)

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
            check(out == "listen: 1\n", f"listen (after the SSH service's socket 0): {out!r}", m)
            out = s.run("ps")
            check("\nresources: " in out and ", sockets 1/32, " in out, f"ps: {out!r}", m)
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
            check(out.endswith("TASK\n" + ORRIN_ROW), f"ports: {out!r}", m)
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
            # Socket 0 is the SSH service's listener.
            check(out == "hold: listening 1\nprobe: -1 -1 -1 -1\nlisten: -1\n", f"other task's: {out!r}", m)
            check(s.run(f"xtest net onconn {FWD_IP} 80") == "onconn: -1\n", "call 17 on a connection", m)
            out = s.run("ports")
            check(out.endswith("TASK\n" + ORRIN_ROW), f"ports after the tools: {out!r}", m)
            s.no_fault()
    finally:
        web.close()


class Wire:
    """Rig P: this script is the card's whole network (QEMU's -netdev socket over
    loopback UDP). It speaks as 10.0.2.2 and reads back what the guest sends."""

    PEER_MAC, PEER_IP, GUEST_MAC, GUEST_IP = "52:55:0a:00:02:02", "10.0.2.2", "52:54:00:12:34:56", "10.0.2.15"

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.card_port = free_udp_port()
        self.card = ("127.0.0.1", self.card_port)

    def seg(self, sport, dport, seq, ack=0, flags="S", data=b"", window=64240):
        from scapy.all import IP, TCP, Ether, raw
        return raw(Ether(src=self.PEER_MAC, dst=self.GUEST_MAC) / IP(src=self.PEER_IP, dst=self.GUEST_IP) /
                   TCP(sport=sport, dport=dport, seq=seq, ack=ack, flags=flags, window=window) / data)

    def send(self, frame):
        self.sock.sendto(bytes(frame), self.card)

    def replies(self, seconds=0.6):
        """The guest's TCP segments to us within the time: (sport, dport, flags, seq, ack, data)."""
        from scapy.all import IP, TCP, Ether
        out, end = [], time.time() + seconds
        while True:
            left = end - time.time()
            if left <= 0:
                return out
            self.sock.settimeout(left)
            try:
                data, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                return out
            f = Ether(data)
            if f.haslayer(TCP) and f[IP].src == self.GUEST_IP:
                t = f[TCP]
                out.append((t.dport, t.sport, str(t.flags), t.seq, t.ack, bytes(t.payload)))


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def hostile(good, what):
    """A SYN frame damaged in one IPv4 or TCP field; sums fixed where they still can be."""
    f = bytearray(good)

    def ip_sum():
        hl = (f[14] & 15) * 4
        if hl < 20 or 14 + hl > len(f):
            return
        f[24:26] = b"\0\0"
        s = sum(int.from_bytes(f[14 + i:16 + i], "big") for i in range(0, hl, 2))
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        f[24:26] = (s ^ 0xFFFF).to_bytes(2, "big")
    kind, value = what
    if kind == "ihl":
        f[14] = 0x40 | value
        ip_sum()
    elif kind == "total":
        f[16:18] = value.to_bytes(2, "big")
        ip_sum()
    elif kind == "offset":
        f[46] = value << 4  # TCP sum left as it was: the offset must be refused before it counts
    return bytes(f)


PARK_MS = 45000  # the listener's life: the whole table runs within it


def case_peer(card):
    """Rig P: crafted segments against a listener nobody accepts on, then ps."""
    w = Wire()
    nic = Nic(card, net="socket", socket=(w.port, w.card_port))
    with Machine(image=os.path.join(os.environ.get("KEST_BUILD", "build"), "kestrin.img"), nic=nic,
                 name=f"tcp-peer-{card}") as m:
        s = Session(m)
        s.without_ssh_service()
        s.login()
        m.send(b"xtest net park 7000 %d\r" % PARK_MS)
        m.expect(b"park: listening 0\n", timeout=CMD_TIMEOUT)
        start = time.time()
        w.replies(0.5)  # whatever the boot left

        def expect(what, frames, want):
            for f in frames:
                w.send(f)
            got = w.replies()
            check(got == want, f"{what}: {got} (wanted {want})", m)
            return got

        expect("a SYN to a port nobody listens on", [w.seg(5000, 7001, 100)], [])
        w.send(w.seg(5001, 7000, 1000))
        got = w.replies()
        check(len(got) == 1 and got[0][2] == "SA" and got[0][4] == 1001, f"SYN+ACK: {got}", m)
        isn = got[0][3]
        expect("the same SYN again (our SYN+ACK lost)", [w.seg(5001, 7000, 1000)], got)
        table = [("ihl", v) for v in (0, 1, 2, 3, 4, 15)] + [("total", 39), ("total", 19), ("total", 2000)] + \
                [("offset", v) for v in (0, 4, 15)]
        for i, what in enumerate(table):
            expect(f"damaged SYN {what}", [hostile(w.seg(5100 + i, 7000, 1), what)], [])
        expect("SYN|RST", [w.seg(5003, 7000, 1, flags="SR")], [])
        w.send(w.seg(5004, 7000, 3000, flags="SF"))  # a SYN without ACK opens, whatever else it carries
        got = w.replies()
        check(len(got) == 1 and got[0][2] == "SA", f"SYN|FIN: {got}", m)

        # 5001: established, never accepted.
        expect("the handshake's last ACK", [w.seg(5001, 7000, 1001, isn + 1, "A")], [])
        expect("out-of-order data: a duplicate ACK at rcv_nxt", [w.seg(5001, 7000, 1101, isn + 1, "A", b"x" * 10)],
               [(5001, 7000, "A", isn + 1, 1001, b"")])
        expect("data in order", [w.seg(5001, 7000, 1001, isn + 1, "PA", b"a" * 100)],
               [(5001, 7000, "A", isn + 1, 1101, b"")])
        expect("a FIN before anyone accepted", [w.seg(5001, 7000, 1101, isn + 1, "FA")],
               [(5001, 7000, "A", isn + 1, 1102, b"")])
        expect("the FIN again: the connection is gone", [w.seg(5001, 7000, 1101, isn + 1, "FA")], [])

        # 5005: resets.
        w.send(w.seg(5005, 7000, 9000))
        got = w.replies()
        check(len(got) == 1 and got[0][2] == "SA", f"SYN+ACK 5005: {got}", m)
        i5 = got[0][3]
        expect("5005 established", [w.seg(5005, 7000, 9001, i5 + 1, "A")], [])
        expect("a RST in the window off rcv_nxt: one challenge ACK", [w.seg(5005, 7000, 9101, i5 + 1, "R")],
               [(5005, 7000, "A", i5 + 1, 9001, b"")])
        expect("a RST outside the window", [w.seg(5005, 7000, 9001 + 60000, i5 + 1, "R")], [])
        expect("an ACK of data never sent", [w.seg(5005, 7000, 9001, i5 + 5000, "A")],
               [(5005, 7000, "A", i5 + 1, 9001, b"")])
        expect("a RST at rcv_nxt", [w.seg(5005, 7000, 9001, 0, "R")], [])
        expect("data after the reset: no connection", [w.seg(5005, 7000, 9001, i5 + 1, "PA", b"z")], [])

        # 5006: whole 1,460-byte segments, the second with a FIN.
        w.send(w.seg(5006, 7000, 20000))
        i6 = w.replies()[0][3]
        expect("5006 established", [w.seg(5006, 7000, 20001, i6 + 1, "A")], [])
        expect("1,460 bytes", [w.seg(5006, 7000, 20001, i6 + 1, "A", bytes(1460))],
               [(5006, 7000, "A", i6 + 1, 21461, b"")])
        expect("1,460 bytes and a FIN", [w.seg(5006, 7000, 21461, i6 + 1, "FA", bytes(1460))],
               [(5006, 7000, "A", i6 + 1, 22922, b"")])

        # 32 slots busy (the listener, 5004's half-open one and 30 more): a new SYN
        # takes over the oldest half-open slot, 5004's.
        for k in range(30):
            w.send(w.seg(6000 + k, 7000, 1))
        got = w.replies(3)
        check(len(got) == 30 and all(g[2] == "SA" for g in got), f"30 half-open: {len(got)}", m)
        w.send(w.seg(6100, 7000, 1))
        got = w.replies()
        check(len(got) == 1 and got[0][0] == 6100 and got[0][2] == "SA", f"the takeover: {got}", m)
        expect("5004's handshake now finds nothing", [w.seg(5004, 7000, 3001, 0, "A"),
                                                      w.seg(5004, 7000, 3001, 0, "PA", b"q")], [])
        print(f"{card}: the segment table took {time.time() - start:.1f} s of the {PARK_MS} ms parked")
        m.expect(b"park: 0\n", timeout=90)
        m.expect(PROMPT, timeout=CMD_TIMEOUT)
        out = s.run("ps")
        check(", sockets 0/32, " in out, f"ps after the table: {out!r}", m)
        check(s.run("whoami") == "alder\n", "whoami", m)
        s.no_fault()


WEB_TEST = "10.99.0.5"  # dnsmasq's web.test in the rig C namespace
REQUEST = b"GET / HTTP/1.0\r\nHost: web.test\r\nConnection: close\r\n\r\n"


def case_c_http(card):
    """Rig C (run by netns.py): `http web.test` against python's http.server on
    the LAN, beside curl; the request on the wire; a name with no answer."""
    if os.environ.get("KEST_NETNS") != "1":
        raise SystemExit("c-http runs inside tests/system/netns.py")
    subprocess.run(["ip", "addr", "add", f"{WEB_TEST}/24", "dev", os.environ["KEST_TAP"]], check=True)
    body = bytes((i * 7 + 65) % 26 + 97 for i in range(3000))  # a whole response of 1,401..8,192 bytes
    tmp = tempfile.mkdtemp(prefix="kest-c-http-")
    with open(os.path.join(tmp, "index.html"), "wb") as f:
        f.write(body)
    web = subprocess.Popen([PY, "-m", "http.server", "--bind", WEB_TEST, "80"], cwd=tmp,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pcap = os.path.join(tmp, "lan.pcap")
    try:
        time.sleep(0.5)
        curl = subprocess.run(["curl", "-s", "-0", "-i", f"http://{WEB_TEST}/"], capture_output=True,
                              timeout=60).stdout
        check(1401 <= len(curl) <= 8192, f"curl's response is {len(curl)} bytes")
        nic = Nic(card, net="tap", tap=os.environ["KEST_TAP"], pcap=pcap)
        with Machine(image=os.path.join(os.environ.get("KEST_BUILD", "build"), "kestrin.img"), nic=nic,
                     name=f"tcp-c-http-{card}") as m:
            s = Session(m)
            s.login()
            m.send(b"http web.test\r")
            out = m.expect(PROMPT, timeout=CMD_TIMEOUT)
            out = out[out.index(b"GET http://web.test/\n"):-len(PROMPT)]
            n = len(curl)
            tail = b"\n--- %d bytes received (showing first 1400) ---\n" % n

            def no_date(b):
                return re.sub(rb"Date: [^\r\n]*", b"Date: -", b)
            want = b"GET http://web.test/\n" + curl[:1400] + tail
            check(no_date(out) == no_date(want), f"http web.test: {out[:300]!r} ... {out[-80:]!r}", m)
            check(s.run("http nope.test") == "GET http://nope.test/\nhttp: no response\n", "http nope.test", m)
            check(s.run("http") == "http: usage: http <host>\n", "http alone", m)
            s.no_fault()
        from scapy.all import TCP, rdpcap
        sent = b"".join(bytes(f[TCP].payload) for f in rdpcap(pcap) if f.haslayer(TCP) and f[TCP].dport == 80)
        check(sent == REQUEST, f"the request on the wire: {sent!r}")
    finally:
        web.kill()
        web.wait()


LOSS_BOUND_S = 240  # what 5 MiB under 3% loss each way may take (TCG, a loaded machine)


def case_c_loss(card):
    """Rig C (run by netns.py): 5 MiB from Linux through call 15 with nftables
    dropping 3% of the frames each way on tap0; both ends' SHA-256 agree, and the
    peer's retransmissions are in the capture."""
    if os.environ.get("KEST_NETNS") != "1":
        raise SystemExit("c-loss runs inside tests/system/netns.py")
    tap = os.environ["KEST_TAP"]
    subprocess.run(["ip", "addr", "add", f"{WEB_TEST}/24", "dev", tap], check=True)
    data = os.urandom((5 << 20) - 1024)  # the whole response fits the tool's 5 MiB buffer
    tmp = tempfile.mkdtemp(prefix="kest-c-loss-")
    with open(os.path.join(tmp, "big"), "wb") as f:
        f.write(data)
    web = subprocess.Popen([PY, "-m", "http.server", "--bind", WEB_TEST, "80"], cwd=tmp,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pcap = os.path.join(tmp, "lan.pcap")
    rules = (f"table inet loss {{\n"
             f"  chain in {{ type filter hook input priority 0; iifname \"{tap}\" numgen random mod 100 < 3 counter drop; }}\n"
             f"  chain out {{ type filter hook output priority 0; oifname \"{tap}\" numgen random mod 100 < 3 counter drop; }}\n"
             f"}}\n")
    try:
        nic = Nic(card, net="tap", tap=tap, pcap=pcap)
        with Machine(image=os.path.join(os.environ.get("KEST_BUILD", "build"), "kestrin.img"), nic=nic,
                     name=f"tcp-c-loss-{card}") as m:
            s = Session(m)
            s.login()
            # Without loss first: the Linux peer's own pace (536-byte segments: we send no MSS option).
            t = time.time()
            out = s.run("xtest net get web.test/big", timeout=LOSS_BOUND_S)
            check(f"body={len(data)} sha256={hashlib.sha256(data).hexdigest()}\n" in out, f"clean: {out!r}", m)
            print(f"{card}: 5 MiB from Linux without loss: {time.time() - t:.1f} s wall")
            subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)
            t = time.time()
            out = s.run("xtest net get web.test/big", timeout=LOSS_BOUND_S)
            took = time.time() - t
            check(f"body={len(data)} sha256={hashlib.sha256(data).hexdigest()}\n" in out, f"under loss: {out!r}", m)
            check(took < LOSS_BOUND_S, f"5 MiB under 3% loss took {took:.0f} s", m)
            print(f"{card}: 5 MiB from Linux under 3% loss each way: {took:.1f} s wall (bound {LOSS_BOUND_S} s)")
            counts = subprocess.run(["nft", "list", "table", "inet", "loss"], capture_output=True, text=True).stdout
            print(f"{card}: frames dropped: " + ", ".join(re.findall(r"packets \d+", counts)))
            s.no_fault()
        from scapy.all import IP, TCP, rdpcap
        seen, again = set(), 0
        for f in rdpcap(pcap):
            if f.haslayer(TCP) and f[IP].src == WEB_TEST and len(f[TCP].payload) > 0:
                key = (f[TCP].dport, f[TCP].seq)
                again += key in seen
                seen.add(key)
        check(again > 0, "no retransmission from the peer in the capture")
        print(f"{card}: the peer resent {again} segments")
    finally:
        subprocess.run(["nft", "delete", "table", "inet", "loss"], stderr=subprocess.DEVNULL)
        web.kill()
        web.wait()


CASES = {"serve": case_serve, "connect": case_connect, "calls": case_calls, "peer": case_peer,
         "c-http": case_c_http, "c-loss": case_c_loss}

if __name__ == "__main__":
    CASES[sys.argv[1]](sys.argv[2] if len(sys.argv) > 2 else "e1000")
    print("ok")
