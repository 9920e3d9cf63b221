#!/usr/bin/python3
"""TCP throughput on QEMU's restricted user network, both cards: 1 MiB received
from python's http.server on loopback (through a guestfwd, `xtest net get`) and
1 MiB sent to a loopback sink (`xtest net sendbig`), five times each. Each
transfer is timed on the wire, from the card's capture (filter-dump): from the
connection's SYN to its last data segment, so the console's round trip and the
tool's start are not counted. Reference figures of a Linux
guest on the same path (BusyBox wget and httpd, TCG): 0.06 s to receive and
0.036 s to send 1 MiB.

    bench/tcp_transfer.py --build build [--runs N]
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "qemu"))
from kqemu import Machine, Nic, settings  # noqa: E402

PY = "/usr/bin/python3"
PROMPT = b"alder:files> "
LINUX_RECEIVE_S, LINUX_SEND_S = 0.06, 0.036
MIB = 1 << 20


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def sink(port, stop):
    """Accepts connections on loopback and reads them to the end."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    srv.settimeout(0.5)
    while not stop.is_set():
        try:
            c, _ = srv.accept()
        except socket.timeout:
            continue
        with c:
            while c.recv(1 << 16):
                pass
    srv.close()


def wire_times(pcap, guest="10.0.2.15"):
    """Per connection, in the order they began: seconds from the guest's SYN to the last data segment."""
    out = subprocess.run(["tcpdump", "-tt", "-nr", pcap, "tcp"], capture_output=True, text=True).stdout
    start, end = {}, {}
    for line in out.splitlines():
        m = re.match(r"(\d+\.\d+) IP (\S+)\.(\d+) > (\S+)\.(\d+): Flags \[([^\]]*)\]", line)
        if not m:
            continue
        t, src, sport, dport, flags = float(m[1]), m[2], m[3], m[5], m[6]
        port = sport if src == guest else dport
        if flags == "S" and src == guest:
            start[port] = t
        n = re.search(r"length (\d+)", line)
        if n and int(n[1]) > 0:
            end[port] = t
    return [end[p] - start[p] for p in sorted(start, key=start.get) if p in end]


def run_card(card, runs, build):
    data = os.urandom(MIB)
    web_dir = tempfile.mkdtemp(prefix="kest-bench-web-")
    with open(os.path.join(web_dir, "f"), "wb") as f:
        f.write(data)
    web_port, sink_port = free_port(), free_port()
    web = subprocess.Popen([PY, "-m", "http.server", "--bind", "127.0.0.1", str(web_port)], cwd=web_dir,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()
    th = threading.Thread(target=sink, args=(sink_port, stop), daemon=True)
    th.start()
    time.sleep(0.5)
    rx_pcap = tempfile.mktemp(suffix=".pcap", prefix="kest-bench-")
    try:
        nic = Nic(card, forwards=[f"guestfwd=tcp:10.0.2.100:80-cmd:socat - TCP:127.0.0.1:{web_port}",
                                  f"guestfwd=tcp:10.0.2.101:80-cmd:socat - TCP:127.0.0.1:{sink_port}"],
                  pcap=rx_pcap)
        with Machine(image=os.path.join(build, "kestrin.img"), nic=nic, name=f"bench-tcp-{card}") as m:
            m.expect(b"login: ", timeout=300)
            m.send(b"alder " + settings()["alder_password"].encode() + b"\r")
            m.expect(PROMPT, timeout=120)
            for _ in range(runs):
                m.send(b"xtest net get 10.0.2.100/f\r")
                m.expect(PROMPT, timeout=120)
            for _ in range(runs):
                m.send(b"xtest net sendbig 10.0.2.101 80 %d\r" % MIB)
                m.expect(PROMPT, timeout=120)
            text = m.output.decode(errors="replace")
        got = text.count(f"body={MIB} ")
        sent = text.count("sendbig: 1048576")
        times = wire_times(rx_pcap)
        recv_t, send_t = times[:runs], times[runs:2 * runs]
        for what, ts, ref, ok in (("receive", recv_t, LINUX_RECEIVE_S, got), ("send", send_t, LINUX_SEND_S, sent)):
            med = statistics.median(ts) if ts else float("nan")
            print(f"{card} {what} 1 MiB: {ok}/{runs} complete; wire times "
                  + " ".join(f"{t:.3f}" for t in ts)
                  + f" s; median {med:.3f} s = {med / ref:.1f}x the Linux guest's {ref} s (TCG)")
    finally:
        stop.set()
        web.kill()
        web.wait()
        if os.environ.get("KEST_BENCH_KEEP"):
            print("capture kept:", rx_pcap)
        elif os.path.exists(rx_pcap):
            os.unlink(rx_pcap)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    os.environ.setdefault("KEST_BUILD", build)
    for card in os.environ.get("KEST_BENCH_CARDS", "e1000 rtl8139").split():
        run_card(card, a.runs, build)
    return 0


if __name__ == "__main__":
    sys.exit(main())
