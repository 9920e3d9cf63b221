#!/usr/bin/python3
"""The self-upgrade booted in QEMU: `admin upgrade` against openssl s_server
-tls1_3 -WWW under the build's update-server key and against Python's
http.server, both on loopback, reached from the guest's 10.0.2.100 through
guestfwd and socat (restricted user networking, e1000). The boot disk is a
copy, so a written image is what the machine boots after QEMU's reset.

    test_upgrade.py CASE        check | pull | plain | aborts | small-disk | wire | update-server
"""

import contextlib
import hashlib
import http.server
import os
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from kqemu import Machine, Nic, build_dir, root_dir  # noqa: E402
from test_console import Console, check, disk  # noqa: E402

DATA_BYTES = 64 * 1024 * 1024
ROOT_BYTES = 16 * 1024 * 1024
R = "root:files> "
PY = "/usr/bin/python3"
BOOT_TIMEOUT = 300
PULL_TIMEOUT = 600  # an image through TCG's network and disk
SERVER = "10.0.2.100"
BANNER_184 = "Kestrin v1.1.0 \u2014 build 184 \u00b7 https self-upgrade\n".encode()
SECTOR = 512


def authority():
    return os.path.join(build_dir(), "tools", "authority", "kest-authority")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")


def sign(region_bytes, out, settings_file=None):
    """The region with its trailer, by kest-authority under the build's (or another) settings."""
    src = out + ".region"
    with open(src, "wb") as f:
        f.write(region_bytes)
    conf = settings_file or os.path.join(root_dir(), "build-settings.conf")
    subprocess.run([authority(), "sign-upgrade", src, out, "--settings", conf], check=True)
    with open(out, "rb") as f:
        return f.read()


def next_region():
    with open(os.path.join(build_dir(), "kestrin-next.region"), "rb") as f:
        return f.read()


@contextlib.contextmanager
def s_server(www, key, cert):
    """openssl s_server -tls1_3 -WWW in www on a free loopback port."""
    port = free_port()
    p = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-key", key, "-cert", cert,
                          "-tls1_3", "-WWW", "-quiet"], cwd=www, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        yield port
    finally:
        p.kill()
        p.wait()


@contextlib.contextmanager
def http_server(root):
    port = free_port()
    p = subprocess.Popen([PY, "-m", "http.server", "--bind", "127.0.0.1", str(port)], cwd=root,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        yield port
    finally:
        p.kill()
        p.wait()


@contextlib.contextmanager
def stalling_server(first):
    """Answers one request with `first` and then stays silent without closing."""
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)
    stop = threading.Event()

    def serve():
        lst.settimeout(0.2)
        conns = []
        while not stop.is_set():
            try:
                c, _ = lst.accept()
            except socket.timeout:
                continue
            conns.append(c)
            c.recv(4096)
            c.sendall(first)
        for c in conns:
            c.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        yield lst.getsockname()[1]
    finally:
        stop.set()
        t.join()
        lst.close()


def forwards(**ports):
    """guestfwd rules for 10.0.2.100:GUESTPORT -> 127.0.0.1:HOSTPORT."""
    return [f"guestfwd=tcp:{SERVER}:{g[1:]}-cmd:socat - TCP:127.0.0.1:{h}" for g, h in ports.items()]


def boot_copy(tmp):
    """A copy of the boot image (sparse); its writes stay in the copy."""
    path = os.path.join(tmp, "boot.img")
    subprocess.run(["cp", "--sparse=always", os.path.join(build_dir(), "kestrin.img"), path], check=True)
    return path


def head_hash(path, n=4 * 1024 * 1024):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read(n)).hexdigest()


class Rig:
    """A web root, the update server's certificate and the machine's disks."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.www = os.path.join(tmp, "www")
        os.makedirs(os.path.join(self.www, "kest", "dist"))
        self.key = os.path.join(build_dir(), "update_server_key.pem")
        self.cert = os.path.join(tmp, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-key", self.key, "-subj", "/CN=update.test", "-days", "30",
                        "-out", self.cert], check=True, stderr=subprocess.DEVNULL)
        self.boot = boot_copy(tmp)
        self.data = disk(tmp, "data.img", DATA_BYTES)
        self.root = disk(tmp, "root.img", ROOT_BYTES)

    def publish(self, release=None, image=None):
        dist = os.path.join(self.www, "kest", "dist")
        if release is not None:
            with open(os.path.join(dist, "release.txt"), "w", encoding="ascii") as f:
                f.write(release)
        if image is not None:
            with open(os.path.join(dist, "kest-current.img"), "wb") as f:
                f.write(image)

    def machine(self, rules, name, pcap=None, boot=None):
        return Machine(image=boot or self.boot, disks=[self.root, self.data], no_reboot=False, boot_snapshot=False,
                       nic=Nic("e1000", forwards=rules, pcap=pcap), name=name)


def root_console(m):
    c = Console(m)
    c.boot()
    c.login("root")
    return c


def abort_line(msg):
    return f"admin: upgrade aborted: {msg}\n".encode()


# ---- cases ----

def case_check(tmp):
    rig = Rig(tmp)
    nothing = free_port()
    with s_server(rig.www, rig.key, rig.cert) as tls_port:
        with rig.machine(forwards(p443=tls_port, p444=nothing), "upgrade-check") as m:
            c = root_console(m)
            for release, says in [
                ("184\n", "admin: UPDATE AVAILABLE \u2014 build 184 is published; you are on build 183.\n"
                          "       Install it with:  admin upgrade -y\n"),
                ("183\n", "admin: up to date (build 183).  'admin upgrade -y' reinstalls the same build.\n"),
                ("100\n", "admin: you are on build 183, ahead of the published build 100.\n"),
            ]:
                rig.publish(release=release)
                got = c.cmd("admin upgrade", R)
                check(got == ("admin: checking for updates...\n" + says).encode(), f"check of {release!r}: {got!r}",
                      m)
    # The update server gone: socat finds nothing on the host port.
    with rig.machine(forwards(p443=nothing), "upgrade-check-offline") as m:
        c = root_console(m)
        got = c.cmd("admin upgrade", R)
        check(got == b"admin: checking for updates...\nadmin: couldn't reach the update server (offline?). "
                     b"Use 'admin upgrade <url>' to install directly.\n", f"offline check: {got!r}", m)


def pull_and_reboot(m, c, line, tls):
    """Types the upgrade line, follows its progress and the reset into build 184."""
    m.send(line.encode() + b"\r")
    m.expect(b"(nothing is written until it is downloaded + verified)...\n", timeout=60)
    m.expect(f"  \u00b7 connecting to {SERVER}:".encode(), timeout=60)
    if tls:
        m.expect("  \u00b7 TLS 1.3 handshake \u2014 verifying pinned server key ...\n"
                 "  \u00b7 secure channel established \u2014 server authenticated\n".encode(), timeout=120)
    else:
        m.expect("  \u00b7 connected (plain HTTP)\n".encode(), timeout=120)
    m.expect("  \u00b7 download complete (".encode(), timeout=PULL_TIMEOUT)
    m.expect("  \u00b7 authority signature VALID \u2014 writing OS to boot disk (".encode(), timeout=120)
    m.expect(b"admin: verified ", timeout=PULL_TIMEOUT)
    m.expect(b" KiB, written to the boot disk. Rebooting into the new OS...\n", timeout=30)
    m.expect(b"rebooting.\n", timeout=60)
    m.expect(BANNER_184, timeout=BOOT_TIMEOUT)


def case_pull(tmp):
    rig = Rig(tmp)
    region = next_region()
    rig.publish(release="184\n", image=sign(region, os.path.join(tmp, "signed.img")))
    with s_server(rig.www, rig.key, rig.cert) as tls_port:
        with rig.machine(forwards(p443=tls_port), "upgrade-pull") as m:
            c = root_console(m)
            pull_and_reboot(m, c, "admin upgrade -y", tls=True)
    with open(rig.boot, "rb") as f:
        written = f.read(len(region))
    check(written == region, "the boot disk holds the signed region")


def case_plain(tmp):
    rig = Rig(tmp)
    sign(next_region(), os.path.join(rig.www, "x.img"))
    with http_server(rig.www) as port:
        with rig.machine(forwards(p8080=port), "upgrade-plain") as m:
            c = root_console(m)
            pull_and_reboot(m, c, f"admin upgrade http://{SERVER}:8080/x.img", tls=False)


def case_aborts(tmp):
    rig = Rig(tmp)
    region = next_region()
    before = head_hash(rig.boot)
    signed = sign(region, os.path.join(tmp, "signed.img"))
    other_conf = os.path.join(tmp, "other.conf")
    subprocess.run([authority(), "settings", "--settings", other_conf], check=True)
    bad_len = bytearray(signed)
    bad_len[len(region) + 4] ^= 1
    nombr = bytearray(region)
    nombr[510:512] = b"\0\0"
    files = {
        "raw.img": region,
        "badlen.img": bytes(bad_len),
        "other.img": sign(region, os.path.join(tmp, "other.img"), other_conf),
        "nombr.img": sign(bytes(nombr), os.path.join(tmp, "nombr.img")),
        "short.img": signed[:587],
    }
    for name, data in files.items():
        with open(os.path.join(rig.www, name), "wb") as f:
            f.write(data)
    cases = [
        ("raw.img", "no signature (serve dist/kest-signed.img, not the raw image) \u2014 refusing"),
        ("badlen.img", "signature trailer length mismatch \u2014 refusing"),
        ("other.img", "AUTHORITY SIGNATURE INVALID \u2014 not signed by the authority, refusing to write"),
        ("nombr.img", "signed, but not a bootable image (no MBR signature)"),
        ("short.img", "image too small / empty"),
        ("missing.img", "http status not 200"),
    ]
    other_key = os.path.join(tmp, "k2.pem")
    other_cert = os.path.join(tmp, "c2.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=update.test", "-days", "30", "-keyout", other_key, "-out", other_cert],
                   check=True, stderr=subprocess.DEVNULL)
    header = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
    with http_server(rig.www) as port, s_server(rig.www, other_key, other_cert) as wrong, \
            stalling_server(header + signed[:1000]) as stall:
        with rig.machine(forwards(p8080=port, p443=wrong, p8082=stall), "upgrade-aborts") as m:
            c = root_console(m)
            for name, why in cases:
                got = c.cmd(f"admin upgrade http://{SERVER}:8080/{name}", R)
                check(got.endswith(abort_line(why)), f"{name}: {got!r}", m)
            t0 = time.monotonic()
            got = c.cmd(f"admin upgrade http://{SERVER}:8082/x.img", R)
            took = time.monotonic() - t0
            check(got.endswith(abort_line("download stalled")) and 17 <= took <= 40, f"stall ({took:.1f}s): {got!r}",
                  m)
            got = c.cmd("admin upgrade -y", R)
            check(got.endswith(abort_line("server cert key does not match pin")), f"wrong pin: {got!r}", m)
    check(head_hash(rig.boot) == before, "the boot disk's first 4 MiB changed")


def case_small_disk(tmp):
    """A boot disk of 4 MiB refuses an 8 MiB image before writing anything."""
    rig = Rig(tmp)
    small = os.path.join(tmp, "small-boot.img")
    with open(os.path.join(build_dir(), "kestrin.img"), "rb") as src, open(small, "wb") as dst:
        dst.write(src.read(4 * 1024 * 1024))
    before = head_hash(small)
    region = next_region()
    big = region + bytes(8 * 1024 * 1024 - len(region))
    sign(big, os.path.join(rig.www, "big.img"))
    with http_server(rig.www) as port:
        with rig.machine(forwards(p8080=port), "upgrade-small-disk", boot=small) as m:
            c = root_console(m)
            got = c.cmd(f"admin upgrade http://{SERVER}:8080/big.img", R)
            check(got.endswith(abort_line("image larger than the boot disk \u2014 refusing")), f"small disk: {got!r}",
                  m)
    check(head_hash(small) == before, "the small boot disk changed")


def client_hello_extensions(pcap):
    """Extension types of the first ClientHello to port 443 in the capture, in order."""
    from scapy.all import TCP, rdpcap  # python3-scapy

    stream = b""
    for pkt in rdpcap(pcap):
        if TCP in pkt and pkt[TCP].dport == 443 and bytes(pkt[TCP].payload):
            stream += bytes(pkt[TCP].payload)
            if len(stream) >= 5 and len(stream) >= 5 + struct.unpack(">H", stream[3:5])[0]:
                break
    check(stream[:1] == b"\x16" and stream[5:6] == b"\x01", f"no ClientHello in the capture: {stream[:16]!r}")
    msg = stream[5:]
    pos = 4 + 2 + 32
    pos += 1 + msg[pos]
    pos += 2 + struct.unpack(">H", msg[pos:pos + 2])[0]
    pos += 1 + msg[pos]
    end = pos + 2 + struct.unpack(">H", msg[pos:pos + 2])[0]
    pos += 2
    order = []
    while pos < end:
        etype, elen = struct.unpack(">HH", msg[pos:pos + 4])
        order.append(etype)
        pos += 4 + elen
    return order, len(msg)


def case_wire(tmp):
    rig = Rig(tmp)
    rig.publish(release="184\n")
    pcap = os.path.join(tmp, "tls.pcap")
    with s_server(rig.www, rig.key, rig.cert) as tls_port:
        with rig.machine(forwards(p443=tls_port), "upgrade-wire", pcap=pcap) as m:
            c = root_console(m)
            got = c.cmd("admin upgrade", R)
            check(b"UPDATE AVAILABLE" in got, f"check: {got!r}", m)
    order, length = client_hello_extensions(pcap)
    check(order == [43, 10, 13, 51, 0], f"extension order {order}")
    check(length == 153 + len(SERVER), f"ClientHello of {length} bytes")


def case_update_server(tmp):
    """tools/update-server as `make run` uses it: it publishes the next build and serves its image."""
    port = free_port()
    tool = subprocess.Popen([PY, os.path.join(root_dir(), "tools", "update-server"), "--build", build_dir(),
                             "--port", str(port), "--work", os.path.join(tmp, "us")], stdout=subprocess.DEVNULL)
    try:
        wait_port(port, timeout=60)
        rig = Rig(tmp)
        with rig.machine(forwards(p443=port), "upgrade-update-server") as m:
            c = root_console(m)
            got = c.cmd("admin upgrade", R)
            check(b"admin: UPDATE AVAILABLE \xe2\x80\x94 build 184 is published; you are on build 183.\n" in got,
                  f"check: {got!r}", m)
            pull_and_reboot(m, c, "admin upgrade -y", tls=True)
    finally:
        tool.terminate()
        tool.wait()


CASES = {"check": case_check, "pull": case_pull, "plain": case_plain, "aborts": case_aborts,
         "small-disk": case_small_disk, "wire": case_wire, "update-server": case_update_server}


def main(argv):
    tmp = tempfile.mkdtemp(prefix="kest-upgrade-")
    try:
        CASES[argv[0]](tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
