#!/usr/bin/python3
"""The network stack booted in QEMU, each case one or more real boots of
kestrin.img.

Rig A: QEMU's user networking (restrict=on): its DHCP server, its gateway
10.0.2.2 that answers ARP and pings, nothing else; every frame of the card
captured (filter-dump) and read back with tcpdump.
Rig P: a scapy script on loopback UDP is the card's whole network
(tests/system/net_peer.py): silent, or hostile replies.

    test_net.py CASE
"""

import contextlib
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from kqemu import Machine, Nic, build_dir  # noqa: E402
from test_console import Console, check, disk  # noqa: E402

DATA_BYTES = 64 * 1024 * 1024
ROOT_BYTES = 16 * 1024 * 1024
MAC = "52:54:00:12:34:56"
E1000_LINE = f"NIC: Intel Gb (e1000/I210)  MAC {MAC}\n"
RTL_LINE = f"NIC: RTL8139  MAC {MAC}\n"
LEASE = b"dhcp: requesting a lease...\ndhcp: IP 10.0.2.15  gateway 10.0.2.1  dns 10.0.2.1\n"
USER_NET_IP = "IP 10.0.2.15  mask 255.255.255.0  gateway 10.0.2.1  dns 10.0.2.1\n"
NO_GW = "ARP: no reply from gateway (link down?)\n"
STATIC = "net set 10.0.2.15 255.255.255.0 10.0.2.2 10.0.2.3"
STATIC_STATUS = ("net: static config applied\n{nic}"
                 "IP 10.0.2.15  mask 255.255.255.0  gateway 10.0.2.2  dns 10.0.2.3\n"
                 "ARP 10.0.2.2 is-at 52:55:0a:00:02:02  (link OK)\n")
A = "alder:files> "
R = "root:files> "
PY = "/usr/bin/python3"


def image():
    return os.path.join(build_dir(), "kestrin.img")


def text(b):
    return b.decode(errors="replace")


def tcpdump(pcap):
    return subprocess.run(["tcpdump", "-vvv", "-n", "-r", pcap], capture_output=True, text=True,
                          check=True).stdout


def check_pcap_sums(pcap, m):
    """Every checksum in the capture verifies."""
    dump = tcpdump(pcap)
    check("bad" not in dump.lower() and "incorrect" not in dump.lower(), f"checksums in the capture:\n{dump}", m)
    return dump


def check_pcap(pcap, m):
    """Every checksum verifies, and the DHCP exchange has its sizes and id."""
    dump = check_pcap_sums(pcap, m)
    check(re.search(r"0\.0\.0\.0\.68 > 255\.255\.255\.255\.67: \[udp sum ok\] BOOTP/DHCP, Request from "
                    rf"{MAC}, length 249, xid 0x4b576702", dump), f"DISCOVER of 249 bytes:\n{dump}", m)
    check(re.search(r"\[udp sum ok\] BOOTP/DHCP, Request from .* length 261, xid 0x4b576702", dump),
          f"REQUEST of 261 bytes:\n{dump}", m)
    return dump


def boot_lines(m):
    out = m.output
    check(out.startswith(LEASE), f"lease lines first: {out[:200]!r}", m)


def console_table(c):
    """The commands' argument handling; no wait of these spends a poll budget."""
    for line, want in [
        ("ping 10.0.2", "ping: bad address\n"),
        ("ping 1.2.3.256", "ping: bad address\n"),
        ("ping 010.000.002.002", "reply from 10.0.2.2: ttl=255\n"),
        ("ping 10.0.2.2", "reply from 10.0.2.2: ttl=255\n"),
        ("net set 1.2.3.4 255.0.0.0", "usage: net set <ip> <mask> <gateway> [dns]\n"),
        ("net set 1.2.3.4 255.0.0.0 1.2.3", "usage: net set <ip> <mask> <gateway> [dns]\n"),
        ("host", "host: usage: host <name>\n"),
        ("host a..b", "host: no answer for a..b\n"),
        ("xtest ip 4", "ip: 4 10.0.2.15\n"),
        ("xtest ip 3", "ip: -1\n"),
        ("xtest resolve 3 web.test", "resolve: -1\n"),
    ]:
        got = text(c.cmd(line, A))
        check(got == want, f"{line!r}: {got!r}", c.m)


def case_a_e1000(tmp):
    """Rig A on the e1000: lease, ping, the status with a silent gateway, a silent address, the table."""
    pcap = os.path.join(tmp, "e1000.pcap")
    t0 = time.monotonic()
    with Machine(image=image(), nic=Nic("e1000", pcap=pcap), name="net-a-e1000") as m:
        c = Console(m)
        c.boot()
        boot_s = time.monotonic() - t0
        boot_lines(m)
        c.login("alder")
        got = text(c.cmd("net", A))
        check(got == E1000_LINE + USER_NET_IP + NO_GW, f"net: {got!r}", m)
        got = text(c.cmd("net foo", A))
        check(got == E1000_LINE + USER_NET_IP + NO_GW, f"net foo: {got!r}", m)
        got = text(c.cmd("ping 10.0.2.99", A))
        check(got == "no reply from 10.0.2.99\n", f"silent address: {got!r}", m)
        console_table(c)
        got = text(c.cmd(STATIC + " 999.1.1.1", A))  # an invalid DNS word gives the default server
        check(got == STATIC_STATUS.format(nic=E1000_LINE), f"net set with a bad dns word: {got!r}", m)
        c.logout()
        c.login("root")
        got = text(c.cmd("admin service start orrin", R))
        check(got == "admin: orrin is already running\n", f"orrin (started at boot with a card): {got!r}", m)
        got = text(c.cmd("admin upgrade http://10.0.2.2/img", R))
        # Restricted user networking answers no TCP on the gateway: the pull ends at the connect.
        check(got == "admin: pulling image from http://10.0.2.2/img (nothing is written until it is downloaded + "
              "verified)...\n  \u00b7 connecting to 10.0.2.2:80 ...\nadmin: upgrade aborted: connect failed\n",
              f"upgrade: {got!r}", m)
        c.power_off()
    dump = check_pcap(pcap, m)
    check(re.search(r"Request who-has 10\.0\.2\.99 tell 10\.0\.2\.15", dump),
          f"ARP requests for the silent address:\n{dump}", m)
    check(not re.search(r"> 10\.0\.2\.99: ICMP echo request", dump), f"no echo request to 10.0.2.99:\n{dump}", m)
    check(re.search(r"10\.0\.2\.15 > 10\.0\.2\.2: ICMP echo request, id 4660, seq 1, length 40", dump),
          f"echo request to the gateway:\n{dump}", m)
    print(f"e1000: boot to login {boot_s:.1f} s (TCG)")


def case_a_rtl8139(tmp):
    """Rig A on the RTL8139; a data disk but no root disk: a static setting is not kept."""
    pcap = os.path.join(tmp, "rtl.pcap")
    data = disk(tmp, "data.img", DATA_BYTES)
    with Machine(image=image(), disks=[data], nic=Nic("rtl8139", pcap=pcap), name="net-a-rtl8139") as m:
        c = Console(m)
        c.boot()
        boot_lines(m)
        c.login("alder")
        got = text(c.cmd(STATIC, A))
        check(got == STATIC_STATUS.format(nic=RTL_LINE), f"net set: {got!r}", m)
        got = text(c.cmd("ping", A))  # no address: the gateway
        check(got == "reply from 10.0.2.2: ttl=255\n", f"ping of the gateway: {got!r}", m)
        c.power_off()
    check_pcap(pcap, m)
    with Machine(image=image(), disks=[data], nic=Nic("rtl8139"), name="net-a-rtl8139-2") as m:
        Console(m).boot()
        check(b"restored cached config" not in m.output, "nothing kept without a root disk", m)
        boot_lines(m)


def case_a_e1000e(tmp):
    """Rig A on the e1000e (device 0x10D3), beside an RTL8139 that stays unused."""
    pcap = os.path.join(tmp, "e1000e.pcap")
    second = ["-netdev", "user,id=n1,restrict=on", "-device", "rtl8139,netdev=n1,mac=52:54:00:12:34:57"]
    with Machine(image=image(), nic=Nic("e1000e", pcap=pcap), extra_args=second, name="net-a-e1000e") as m:
        c = Console(m)
        c.boot()
        boot_lines(m)
        c.login("alder")
        got = text(c.cmd(STATIC, A))
        check(got == STATIC_STATUS.format(nic=E1000_LINE), f"net set: {got!r}", m)
        got = text(c.cmd("ping 10.0.2.2", A))
        check(got == "reply from 10.0.2.2: ttl=255\n", f"ping: {got!r}", m)
        c.power_off()
    check_pcap(pcap, m)


def case_nocard(tmp):
    """No card: no network lines at start, the status says so, the admin texts of a card-less machine."""
    with Machine(image=image(), name="net-nocard") as m:
        c = Console(m)
        c.boot()
        check(b"dhcp" not in m.output and b"net:" not in m.output, "no network lines at start", m)
        c.login("root")
        check(text(c.cmd("net", R)) == "net: no NIC found\n", "net without a card", m)
        check(text(c.cmd(STATIC, R)) == "net: static config applied\nnet: no NIC found\n", "net set", m)
        check(text(c.cmd("ping", R)) == "no reply from 10.0.2.2\n", "ping without a card", m)
        got = text(c.cmd("admin service start orrin", R))
        check(got == "admin: could not start orrin (no network card)\n", f"orrin: {got!r}", m)
        got = text(c.cmd("admin upgrade http://x/y", R))
        check(got == "admin: no network \u2014 cannot check or pull an image\n", f"upgrade: {got!r}", m)
        c.power_off()


def peer(tmp, mode, peer_port, card_port):
    """Starts the scapy peer of rig P; returns the process."""
    log = open(os.path.join(tmp, f"peer-{mode}.log"), "w")
    p = subprocess.Popen([PY, os.path.join(HERE, "net_peer.py"), mode, str(peer_port), str(card_port)],
                         stdout=log, stderr=subprocess.STDOUT)
    time.sleep(1.0)  # scapy's import takes a moment; the card's first frame must find it listening
    return p


@contextlib.contextmanager
def rig_p(tmp, mode, name, disks=(), pcap=None):
    """A machine whose e1000 has the scapy peer in `mode` as its whole network."""
    a, b = ports()
    p = peer(tmp, mode, a, b)
    try:
        with Machine(image=image(), disks=list(disks), nic=Nic("e1000", net="socket", socket=(a, b), pcap=pcap),
                     name=name) as m:
            yield m
    finally:
        p.terminate()
        p.wait()


def ports():
    import socket
    s1, s2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s1.bind(("127.0.0.1", 0))
    s2.bind(("127.0.0.1", 0))
    a, b = s1.getsockname()[1], s2.getsockname()[1]
    s1.close()
    s2.close()
    return a, b


def case_persist(tmp):
    """A static setting is saved in NETC on the root disk and restored onto a silent network."""
    root = disk(tmp, "root.img", ROOT_BYTES)
    data = disk(tmp, "data.img", DATA_BYTES)
    with Machine(image=image(), disks=[root, data], nic=Nic("e1000"), name="net-persist") as m:
        c = Console(m)
        c.boot()
        c.login("alder")
        got = text(c.cmd(STATIC, A))
        check(got == STATIC_STATUS.format(nic=E1000_LINE), f"net set: {got!r}", m)
        c.power_off()
    with open(root, "rb") as f:
        f.seek(512 * 512)
        sector = f.read(512)
    want = b"NETC" + bytes([10, 0, 2, 15, 255, 255, 255, 0, 10, 0, 2, 2, 10, 0, 2, 3]) + bytes(492)
    check(sector == want, f"NETC sector: {sector[:24].hex()}")
    # The second start: nobody answers DHCP.
    t0 = time.monotonic()
    with rig_p(tmp, "silent", "net-persist-2", disks=[root, data]) as m:
        c = Console(m)
        c.boot()
        dhcp_s = time.monotonic() - t0
        want = (b"net: restored cached config (IP 10.0.2.15); refreshing via DHCP\n"
                b"dhcp: requesting a lease...\ndhcp: no response (keeping current config)\n"
                b"\nKestrin \xe2\x80\x94 proof of concept\n")
        check(m.output.startswith(want), f"restore, no lease, then the banner: {m.output[:300]!r}", m)
        c.login("alder")
        check(text(c.cmd("xtest ip 4", A)) == "ip: 4 10.0.2.15\n", "the restored address", m)
        c.power_off()
    print(f"silent DHCP run (3 attempts), boot to login: {dhcp_s:.1f} s (TCG)")


def case_p_refusals(tmp):
    """Rig P: an offer of another xid, a foreign ACK and a NAK: no lease after three attempts."""
    pcap = os.path.join(tmp, "refusals.pcap")
    with rig_p(tmp, "refusals", "net-p-refusals", pcap=pcap) as m:
        c = Console(m)
        c.boot()
        want = b"dhcp: requesting a lease...\ndhcp: no response (keeping current config)\n"
        check(m.output.startswith(want), f"no lease: {m.output[:200]!r}", m)
        check(b"[KERNEL" not in m.output, "no kernel fault", m)
        c.login("alder")
        check(text(c.cmd("xtest ip 4", A)) == "ip: 4 10.0.2.15\n", "the start address kept", m)
        c.power_off()
    dump = tcpdump(pcap)
    check(dump.count("length 249, xid 0x4b576702") == 3, f"three DISCOVERs:\n{dump}")
    check(dump.count("length 261, xid 0x4b576702") == 2, f"two REQUESTs:\n{dump}")


def case_p_hostile(tmp):
    """Rig P: damaged and malformed datagrams, a lease on the third attempt, ARP answered
    during a DNS wait, spoofed DNS answers skipped."""
    pcap = os.path.join(tmp, "hostile.pcap")
    with rig_p(tmp, "hostile", "net-p-hostile", pcap=pcap) as m:
        c = Console(m)
        c.boot()
        want = b"dhcp: requesting a lease...\ndhcp: IP 10.0.2.15  gateway 10.0.2.2  dns 10.0.2.3\n"
        check(m.output.startswith(want), f"the third attempt's lease: {m.output[:200]!r}", m)
        c.login("alder")
        got = text(c.cmd("net", A))
        check(got == E1000_LINE + "IP 10.0.2.15  mask 255.255.255.0  gateway 10.0.2.2  dns 10.0.2.3\n"
              "ARP 10.0.2.2 is-at 52:55:0a:00:02:02  (link OK)\n", f"net: {got!r}", m)
        got = text(c.cmd("host web.test", A))
        check(got == "web.test is 10.99.0.5\n", f"host behind spoofed answers: {got!r}", m)
        got = text(c.cmd("xtest resolve 4 web.test", A))
        check(got == "resolve: 4 10.99.0.5\n", f"call 27: {got!r}", m)
        got = text(c.cmd("host spoofed.test", A))
        check(got == "host: no answer for spoofed.test\n", f"a spoofed answer alone: {got!r}", m)
        check(text(c.cmd("whoami", A)) == "alder\n", "whoami after the hostile frames", m)
        check(b"[KERNEL" not in m.output, "no kernel fault", m)
        c.power_off()
    dump = tcpdump(pcap)
    check(dump.count("length 249, xid 0x4b576702") == 3, f"three DISCOVERs:\n{dump}")
    check(re.search(r"Reply 10\.0\.2\.15 is-at 52:54:00:12:34:56", dump), f"our ARP reply:\n{dump}")


def dig(name):
    return subprocess.run(["dig", "@10.99.0.1", "+short", name], capture_output=True, text=True,
                          check=True).stdout.split()


def case_c_dnsmasq(tmp):
    """Rig C (run by netns.py): dnsmasq on tap0 as the LAN's DHCP and DNS server, Linux as the peer."""
    if os.environ.get("KEST_NETNS") != "1":
        raise SystemExit("c-dnsmasq runs inside tests/system/netns.py")
    pcap = os.path.join(tmp, "lan.pcap")
    with Machine(image=image(), nic=Nic("e1000", net="tap", tap=os.environ["KEST_TAP"], pcap=pcap),
                 name="net-c-dnsmasq") as m:
        c = Console(m)
        c.boot()
        want = b"dhcp: requesting a lease...\ndhcp: IP 10.99.0.15  gateway 10.99.0.1  dns 10.99.0.1\n"
        check(m.output.startswith(want), f"dnsmasq's lease, the first of two routers: {m.output[:200]!r}", m)
        c.login("alder")
        for name, want in (("web.test", dig("web.test")[-1]), ("alias.test", dig("alias.test")[-1])):
            got = text(c.cmd(f"host {name}", A))
            check(got == f"{name} is {want}\n", f"host {name} against dig's {want}: {got!r}", m)
        got = text(c.cmd("host nope.test", A))
        check(got == "host: no answer for nope.test\n", f"host nope.test: {got!r}", m)
        got = text(c.cmd("xtest resolve 4 web.test", A))
        check(got == "resolve: 4 10.99.0.5\n", f"call 27: {got!r}", m)
        tap_mac = os.environ["KEST_TAP_MAC"]
        got = text(c.cmd("net", A))
        check(got == E1000_LINE + "IP 10.99.0.15  mask 255.255.255.0  gateway 10.99.0.1  dns 10.99.0.1\n"
              f"ARP 10.99.0.1 is-at {tap_mac}  (link OK)\n", f"net: {got!r}", m)
        got = text(c.cmd("ping 10.99.0.1", A))
        check(got == "reply from 10.99.0.1: ttl=64\n", f"ping of Linux: {got!r}", m)
        # Linux checks its neighbour entry for us after a while: our answer keeps its replies coming.
        time.sleep(30)
        got = text(c.cmd("ping 10.99.0.1", A))
        check(got == "reply from 10.99.0.1: ttl=64\n", f"ping 30 s later: {got!r}", m)
        c.power_off()
    scapy_sums(pcap, m)


def scapy_sums(pcap, m):
    """The capture's IPv4, UDP and ICMP checksums, recomputed by scapy (tcpdump cannot drop
    its privileges inside a user namespace)."""
    from scapy.all import ICMP, IP, UDP, Ether, raw, rdpcap
    frames = rdpcap(pcap)
    check(len(frames) > 10, f"{len(frames)} frames captured", m)
    for f in frames:
        for layer in (IP, UDP, ICMP):
            if f.haslayer(layer) and not (layer is UDP and f[UDP].chksum == 0):
                again = Ether(raw(f))
                del again[layer].chksum
                check(Ether(raw(again))[layer].chksum == f[layer].chksum, f"{layer.__name__} sum of {f.summary()}", m)


CASES = {name[5:].replace("_", "-"): fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    if len(argv) != 2 or argv[1] not in CASES:
        print(__doc__, "cases:", " ".join(CASES))
        return 2
    with tempfile.TemporaryDirectory(prefix="kest-net-") as tmp:
        CASES[argv[1]](tmp)
    print(f"{argv[1]}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
