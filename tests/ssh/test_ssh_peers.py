"""The SSH server and probe (host build) against real peers: OpenSSH's ssh,
ssh-keyscan and sshd, Dropbear's dbclient and dropbear, and a client written
on Python's cryptography for known answers and hostile input. Loopback only.

usage: test_ssh_peers.py HOST_PROGRAM GROUP   (clients, probe, kat, hostile, limits)"""

import base64
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sshwire  # noqa: E402
from sshwire import string, u32  # noqa: E402

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

PROGRAM = sys.argv[1]
GROUP = sys.argv[2]
T = tempfile.mkdtemp(prefix="kest-ssh-")
PASSWORDS = {"alder": "pw-alder-7", "birch": "pw-birch-3", "root": "pw-root-1", "orrin-svc": ""}
FAILS = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILS.append(what)


def pattern(n):
    """The bytes the host console's `print n` writes."""
    return bytes((10 if p % 64 == 63 else 97 + p % 26) for p in range(n))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def nothing_on_22():
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
    return not re.search(r":22\s", out)


class Server:
    """The host program serving SSH on a loopback port; its output is collected."""

    def __init__(self, *extra, disk=True):
        self.dir = tempfile.mkdtemp(dir=T)
        with open(os.path.join(self.dir, "users"), "w") as f:
            for u, p in PASSWORDS.items():
                f.write(f"{u} {p}\n")
        if disk:
            with open(os.path.join(self.dir, "disk.img"), "wb") as f:
                f.truncate(8 << 20)
        self.extra = extra
        self.start()

    def start(self, port=0):
        self.lines = []
        # Its own process group: stop() ends the forked session processes too.
        self.proc = subprocess.Popen([PROGRAM, "serve", "--port", str(port), "--dir", self.dir, *self.extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        threading.Thread(target=self._pump, daemon=True).start()
        assert sshwire.wait_for(lambda: any("sshd: listening" in l for l in self.lines), 20), self.lines
        self.listening = next(l for l in self.lines if "sshd: listening" in l)
        self.port = int(re.search(r"listening on :(\d+)", self.listening).group(1))

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def errors(self):
        return [l[len("sshd: session error: "):] for l in self.lines if l.startswith("sshd: session error: ")]

    def wait_error(self, text, timeout=15, count=1):
        return sshwire.wait_for(lambda: self.errors().count(text) >= count, timeout)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(10)

    def keyfile(self, user, text):
        with open(os.path.join(self.dir, f"{user}.keys" if user else "baked.keys"), "w") as f:
            f.write(text)


def keypair(name):
    path = os.path.join(T, name)
    if not os.path.exists(path):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
    return path, open(path + ".pub").read()


def ssh_base(port, known=None):
    known = known or os.path.join(T, "known_hosts")
    return ["ssh", "-F", "/dev/null", "-p", str(port), "-o", f"UserKnownHostsFile={known}",
            "-o", "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20"]


PINNED = ["-o", "KexAlgorithms=curve25519-sha256", "-o", "HostKeyAlgorithms=ssh-ed25519",
          "-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha2-256"]


def run(cmd, input=None, env=None, timeout=60, shell=False):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run(cmd, input=input, capture_output=True, env=e, timeout=timeout, shell=shell)


def askpass_env(password):
    script = os.path.join(T, "askpass.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$KEST_TEST_PW\"\n")
    os.chmod(script, 0o700)
    return {"SSH_ASKPASS": script, "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0", "KEST_TEST_PW": password}


# ---------------------------------------------------------------- clients

def group_clients():
    srv = Server()
    key, pub = keypair("alder_key")
    other, other_pub = keypair("birch_key")
    baked, baked_pub = keypair("baked_key")
    srv.keyfile("alder", "# alder's keys\n\n  " + pub.replace(" ", " \t  ", 1))
    srv.keyfile(None, baked_pub)
    port = srv.port
    key_opts = ["-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"]

    # The stock client's defaults, a fresh known_hosts; then the recorded key must match.
    known = os.path.join(T, "kh_default")
    r = run(["ssh", "-F", "/dev/null", "-p", str(port), "-o", f"UserKnownHostsFile={known}",
             "-o", "StrictHostKeyChecking=accept-new", "-i", key, *key_opts, "alder@127.0.0.1", "whoami"])
    check(r.returncode == 0 and r.stdout == b"alder\n", f"default algorithms: key login runs whoami ({r.stderr[-200:]!r})")
    r = run(["ssh", "-F", "/dev/null", "-p", str(port), "-o", f"UserKnownHostsFile={known}",
             "-o", "StrictHostKeyChecking=yes", "-i", key, *key_opts, "alder@127.0.0.1", "whoami"])
    check(r.returncode == 0, "the recorded host key passes StrictHostKeyChecking=yes")

    r = run(ssh_base(port) + PINNED + ["-i", key, *key_opts, "alder@127.0.0.1", "whoami"])
    check(r.stdout == b"alder\n" and r.returncode == 0, "pinned algorithms: key login")
    r = run(ssh_base(port) + ["-i", other, *key_opts, "alder@127.0.0.1", "whoami"])
    check(r.returncode == 255 and b"Permission denied" in r.stderr, "an unlisted key is refused")
    for u in ("root", "alder", "orrin-svc"):
        r = run(ssh_base(port) + ["-i", baked, *key_opts, f"{u}@127.0.0.1", "whoami"])
        check(r.stdout == f"{u}\n".encode() and r.returncode == 0, f"the baked key logs in as {u}")

    pw = ["-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"]
    r = run(ssh_base(port) + pw + ["birch@127.0.0.1", "whoami"], env=askpass_env(PASSWORDS["birch"]))
    check(r.stdout == b"birch\n" and r.returncode == 0, "password through SSH_ASKPASS")
    r = run(ssh_base(port) + pw + ["birch@127.0.0.1", "whoami"], env=askpass_env("wrong"))
    check(r.returncode == 255 and b"Permission denied" in r.stderr, "a wrong password is refused")
    r = run(["sshpass", "-e"] + ssh_base(port) + pw + ["alder@127.0.0.1", "whoami"],
            env={"SSHPASS": PASSWORDS["alder"]})
    check(r.stdout == b"alder\n", "password through sshpass")

    base = ssh_base(port) + ["-i", key, *key_opts]
    for n in (61440, 1048576):
        r = run(base + ["alder@127.0.0.1", f"print {n}"])
        check(r.returncode == 0 and r.stdout == pattern(n), f"exec output of {n} bytes arrives whole, LF line ends")
    r = run(base + ["alder@127.0.0.1", "echo ##LOAD## ##MEM##"])
    check(r.stdout.startswith(b"##LOAD##\n") and r.returncode == 0, "a metrics probe command gets the metrics block")

    # A shell on a pseudo-terminal, fed from a pipe.
    r = run(base + ["-tt", "alder@127.0.0.1"], input=b"whoami\nsu birch\nwhoami\nexit\n")
    out = r.stdout
    check(out.startswith(b"\r\nKestrin SSH shell. Commands run remotely; 'exit' to quit.\r\n"), "shell banner")
    check(b"alder@kest:files> " in out and b"birch@kest:files> " in out, "prompts follow su")
    check(b"\r\nalder\r\n" in out and b"\r\nbirch\r\n" in out, "command output with CRLF line ends")
    check(out.endswith(b"bye\r\n") and r.returncode == 255, f"exit says bye, no exit-status (rc {r.returncode})")
    r = run(base + ["-tt", "alder@127.0.0.1"], input=b"quit x\n")
    check(r.stdout.endswith(b"bye\r\n"), "a quit builtin ends the session")
    r = run(base + ["-tt", "alder@127.0.0.1"], input=b"winsize\nexit\n")
    check(b"80x24" in r.stdout, "a pipe's pty keeps 80x24")

    # Raw keys to a tool: every byte arrives, in order.
    for n in (3000, 10000):
        data = bytes(32 + (i * 7) % 90 for i in range(n))
        r = run(base + ["-tt", "alder@127.0.0.1"], input=b"quill\n" + data + b"\x18exit\n")
        want = f"{n} {hashlib.sha256(data).hexdigest()}".encode()
        check(want in r.stdout, f"{n} bytes typed into a tool arrive whole")

    # Slow readers: output stays within the client's window.
    r = run(" ".join(base) + " alder@127.0.0.1 'print 3000000' | (sleep 5; sha256sum)", shell=True, timeout=120)
    check(r.returncode == 0 and hashlib.sha256(pattern(3000000)).hexdigest().encode() in r.stdout,
          "slow reader of 3,000,000 bytes (OpenSSH)")
    db_key = os.path.join(T, "alder_key.db")
    subprocess.run(["dropbearconvert", "openssh", "dropbear", key, db_key], capture_output=True, check=True)
    db = ["dbclient", "-yy", "-p", str(port), "-i", db_key]
    r = run(" ".join(db) + " alder@127.0.0.1 'print 300000' | (sleep 3; sha256sum)", shell=True, timeout=120)
    check(r.returncode == 0 and hashlib.sha256(pattern(300000)).hexdigest().encode() in r.stdout,
          "slow reader of 300,000 bytes (dbclient)")
    r = run(db + ["alder@127.0.0.1", "whoami"])
    check(r.stdout == b"alder\n" and r.returncode == 0, "dbclient: key login")
    r = run(["dbclient", "-yy", "-p", str(port), "birch@127.0.0.1", "whoami"],
            env={"DROPBEAR_PASSWORD": PASSWORDS["birch"]})
    check(r.stdout == b"birch\n" and r.returncode == 0, "dbclient: password login")

    env = {"LANG": "C.UTF-8"}
    lc = ["CTYPE", "NUMERIC", "TIME", "COLLATE", "MONETARY", "MESSAGES", "PAPER", "NAME", "ADDRESS",
          "TELEPHONE", "MEASUREMENT", "IDENTIFICATION"]
    env.update({f"LC_{v}": "C.UTF-8" for v in lc})
    r = run(base + ["-tt", "-o", "SendEnv=LANG LC_*", "alder@127.0.0.1"], input=b"whoami\nexit\n", env=env)
    check(b"\r\nalder\r\n" in r.stdout, "LANG and 12 LC_* variables sent: the shell still opens")

    r = run(["ssh-keyscan", "-t", "ed25519", "-p", str(port), "127.0.0.1"])
    blob = base64.b64decode(r.stdout.split()[2])
    raw = blob[-32:]
    fp = hashlib.sha256(raw).hexdigest()
    fp = ":".join(fp[i:i + 4] for i in range(0, 64, 4))
    check(srv.listening.endswith("host key SHA256: " + fp), "ssh-keyscan's key hashes to the listening line")

    # The host key lives in its sector: a restart keeps it.
    srv.stop()
    first = srv.listening
    srv.start(srv.port)
    check(srv.listening.split("SHA256: ")[1] == first.split("SHA256: ")[1], "the host key survives a restart")
    r = run(["ssh", "-F", "/dev/null", "-p", str(srv.port), "-o", f"UserKnownHostsFile={known}",
             "-o", "StrictHostKeyChecking=yes", "-i", key, *key_opts, "alder@127.0.0.1", "whoami"])
    check(r.returncode == 0, "after the restart StrictHostKeyChecking=yes passes")
    srv.stop()

    nokey = Server("--no-rng", disk=False)
    check(nokey.listening == f"sshd: listening on :{nokey.port} (no host key: every key exchange will fail)",
          "no random source and no stored key: the listening line says so")
    r = run(ssh_base(nokey.port) + ["-i", key, *key_opts, "alder@127.0.0.1", "whoami"])
    check(r.returncode == 255 and nokey.wait_error("no hardware RNG (need -cpu max)"),
          "without a host key every exchange ends with the RNG error")
    nokey.stop()


# ---------------------------------------------------------------- probe

def probe(port):
    r = run([PROGRAM, "probe", str(port)])
    return r.stdout.decode()


def fingerprint_of(blob):
    d = hashlib.sha256(blob).hexdigest()
    return ":".join(d[i:i + 4] for i in range(0, 64, 4))


def scripted_server(port, corrupt):
    """One connection: a server whose host-key signature has one bit flipped."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(1)
    seen = {}

    def serve():
        c, _ = ls.accept()
        c.settimeout(20)
        cl = sshwire.Client.__new__(sshwire.Client)
        cl.sock, cl.enc_out, cl.enc_in, cl.seq_out, cl.seq_in, cl.inbuf = c, False, False, 0, 0, b""
        cl.send_raw(b"SSH-2.0-Scripted_1\r\n")
        v_c = cl.read_line()
        i_s = sshwire.kexinit()
        cl.send(i_s)
        i_c = cl.read()
        init = cl.read()
        q_c = sshwire.Reader(init[1:]).string()
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
        eph = X25519PrivateKey.generate()
        q_s = sshwire.raw_pub(eph)
        k = eph.exchange(X25519PublicKey.from_public_bytes(q_c))
        host = Ed25519PrivateKey.generate()
        k_s = sshwire.ed25519_blob(sshwire.raw_pub(host))
        h = hashlib.sha256(string(v_c) + string(b"SSH-2.0-Scripted_1") + string(i_c) + string(i_s) + string(k_s)
                           + string(q_c) + string(q_s) + sshwire.mpint(k)).digest()
        sig = bytearray(host.sign(h))
        if corrupt:
            sig[10] ^= 0x01
        cl.send(bytes([31]) + string(k_s) + string(q_s) + string(string("ssh-ed25519") + string(bytes(sig))))
        try:
            seen["after"] = cl.read()
        except (EOFError, OSError, AssertionError):
            seen["after"] = None
        c.close()
        ls.close()

    th = threading.Thread(target=serve, daemon=True)
    th.start()
    return th, seen


def group_probe():
    check(nothing_on_22(), "nothing listens on port 22")
    os.makedirs("/run/sshd", exist_ok=True)
    hk = os.path.join(T, "hk")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hk], check=True)
    sp = free_port()
    sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", "/dev/null", "-o", f"ListenAddress=127.0.0.1:{sp}",
                             "-o", f"HostKey={hk}", "-o", "PidFile=none"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        out = probe(sp)
        check("key exchange OK, host key signature VERIFIED" in out, "probe of OpenSSH's sshd: VERIFIED")
        check("encrypted channel confirmed (SERVICE_ACCEPT round-trip)" in out, "sshd: SERVICE_ACCEPT")
        blob = base64.b64decode(open(hk + ".pub").read().split()[1])
        check(fingerprint_of(blob) in out, "the fingerprint is SHA-256 of sshd's key blob")
        lf = run(["ssh-keygen", "-lf", hk + ".pub"]).stdout.split()[1].decode()[len("SHA256:"):]
        check(base64.b64decode(lf + "=") == hashlib.sha256(blob).digest(), "and equals ssh-keygen -lf's, decoded")
    finally:
        sshd.terminate()
        sshd.wait(10)

    dk = os.path.join(T, "dk")
    subprocess.run(["dropbearkey", "-t", "ed25519", "-f", dk], capture_output=True, check=True)
    dp = free_port()
    dropbear = subprocess.Popen(["dropbear", "-F", "-E", "-p", f"127.0.0.1:{dp}", "-r", dk],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        out = probe(dp)
        check("VERIFIED" in out and "SERVICE_ACCEPT round-trip" in out, "probe of dropbear: VERIFIED, SERVICE_ACCEPT")
    finally:
        dropbear.terminate()
        dropbear.wait(10)

    srv = Server()
    out = probe(srv.port)
    check("VERIFIED" in out and "SERVICE_ACCEPT round-trip" in out, "self-probe: VERIFIED, SERVICE_ACCEPT")
    raw_fp = srv.listening.split("SHA256: ")[1]
    got = out.split("(SHA256):\n    ")[1].split("\n")[0]
    r = run(["ssh-keyscan", "-t", "ed25519", "-p", str(srv.port), "127.0.0.1"])
    blob = base64.b64decode(r.stdout.split()[2])
    check(got == fingerprint_of(blob) and got != raw_fp, "self-probe hashes the blob, the listening line the raw key")
    srv.stop()

    check(probe(free_port()).strip() == "handshake failed: connect refused", "nothing listening: connect refused")
    bp = free_port()
    th, seen = scripted_server(bp, corrupt=True)
    out = probe(bp)
    th.join(30)
    check(out.strip() == "handshake failed: HOST KEY SIGNATURE INVALID", "a corrupted host-key signature is refused")
    check(seen.get("after") is None, "and no NEWKEYS follows it")


# ---------------------------------------------------------------- kat

def group_kat():
    seed = bytes(range(32))
    srv = Server("--fixed-rng", seed.hex(), disk=False)
    mirror = sshwire.Mirror(seed)
    host_seed = mirror.take(32)
    host = Ed25519PrivateKey.from_private_bytes(host_seed)
    pub = sshwire.raw_pub(host)
    fp = hashlib.sha256(pub).hexdigest()
    check(srv.listening.endswith(":".join(fp[i:i + 4] for i in range(0, 64, 4))),
          "the host key is the first 32 random bytes")
    c = sshwire.Client(srv.port)
    secret = hashlib.sha256(b"client secret").digest()
    c.handshake(mirror=mirror, secret=secret)
    check(c.k_s == sshwire.ed25519_blob(pub), "K_S carries the host key")
    # H is recomputed here from the transcript; handshake verified the server's signature over it.
    check(c.h is not None, "the server signed the exchange hash computed here")
    acc = c.service()
    check(acc == bytes([6]) + string("ssh-userauth"), "SERVICE_ACCEPT")
    c.expect_padding(mirror)
    ok = c.password("alder", PASSWORDS["alder"])
    check(ok == b"\x34", "USERAUTH_SUCCESS")
    c.expect_padding(mirror)
    conf = c.open_session()
    check(conf == bytes([91]) + u32(7) + u32(0) + u32(0x100000) + u32(4000), "confirmation: window 1 MiB, packets 4,000")
    c.expect_padding(mirror)
    c.request("exec", string("print 10000"))
    check(c.read() == bytes([99]) + u32(7), "exec accepted")
    c.expect_padding(mirror)
    data = b""
    sizes = []
    while True:
        p = c.read()
        c.expect_padding(mirror)
        if p[0] != 94:
            break
        r = sshwire.Reader(p[1:])
        if r.u32() != 7:
            check(False, "data for the client's channel")
        chunk = r.string()
        sizes.append(len(chunk))
        data += chunk
    check(data == pattern(10000) and max(sizes) <= 4000, f"CHANNEL_DATA of at most 4,000 bytes ({sizes})")
    check(p == bytes([98]) + u32(7) + string("exit-status") + b"\0" + u32(0), "exit-status 0")
    check(c.read() == bytes([96]) + u32(7), "EOF")
    c.expect_padding(mirror)
    check(c.read() == bytes([97]) + u32(7), "CLOSE")
    c.expect_padding(mirror)
    c.send(bytes([97]) + u32(0))
    check(c.closed(), "the server closes after the peer's CLOSE")
    srv.stop()


# ---------------------------------------------------------------- hostile

def authed(port, user="alder"):
    c = sshwire.Client(port)
    c.handshake()
    c.service()
    assert c.password(user, PASSWORDS[user]) == b"\x34"
    return c


def group_hostile():
    srv = Server()
    port = srv.port

    def after_kex():
        c = sshwire.Client(port)
        c.handshake()
        return c

    for n in (11, 4091):
        c = after_kex()
        c.send_plain_packet(u32(n) + bytes([4]) + bytes(12))
        check(c.closed() and srv.wait_error("no SERVICE_REQUEST", count=1 if n == 11 else 2),
              f"packet_length {n} is refused")
    c = after_kex()
    body = bytes([5]) + string("x" * (4090 - 1 - 4 - 1 - 4))
    c.send_plain_packet(u32(4090) + bytes([4]) + body + bytes(4))
    check(c.read() == bytes([6]) + string("ssh-userauth"), "packet_length 4,090 is read")
    c.sock.close()

    c = after_kex()
    c.service()
    c.send(bytes([50]) + u32(0xFFFFFFF0) + b"alder")
    check(c.closed() and srv.wait_error("parse user"), "a string length of 0xFFFFFFF0 ends the session")
    c = after_kex()
    c.send(b"")
    check(c.closed() and srv.wait_error("expected SERVICE_REQUEST"), "an empty payload has no type")
    c = after_kex()
    c.send(bytes([5]) + string("ssh-userauth"), flip_mac_bit=True)
    check(c.closed() and srv.wait_error("no SERVICE_REQUEST", count=3), "a flipped MAC bit ends the session")
    for q in (bytes(32), (1).to_bytes(32, "little")):
        c = sshwire.Client(port)
        try:
            c.handshake(q_c=q)
            replied = True
        except EOFError:
            replied = False
        check(not replied and c.closed() and srv.wait_error("bad Q_C (small order)", count=1 if q == bytes(32) else 2),
              f"small-order Q_C {q[:1].hex()}.. is refused")
    c = sshwire.Client(port)
    c.send_raw(sshwire.VERSION + b"\r\n")
    c.read_line()
    c.read()
    c.send(bytes([2]) + string("ignored"))
    check(c.closed() and srv.wait_error("expected KEXINIT"), "an IGNORE in place of KEXINIT")

    # Authentication answers.
    c = after_kex()
    c.service()
    c.send(bytes([50]) + string("alder") + string("ssh-connection") + string("none"))
    check(c.read() == bytes([51]) + string("publickey,password") + b"\0", "none gets publickey,password")
    key = Ed25519PrivateKey.generate()
    kpub = sshwire.raw_pub(key)
    srv.keyfile("alder", "ssh-ed25519\t " + base64.b64encode(sshwire.ed25519_blob(kpub)).decode() + "  a comment\n"
                + "ssh-ed25519 AAAA*bad* x\n")
    blob = sshwire.ed25519_blob(kpub)
    # A long key of another type offered first fills most of a packet: a failure, not the end.
    c.send(bytes([50]) + string("alder") + string("ssh-connection") + string("publickey") + b"\0"
           + string("ssh-rsa") + string(os.urandom(3000)))
    check(c.read()[0] == 51, "a 3,000-byte key of another type gets USERAUTH_FAILURE")
    c.send(bytes([50]) + string("alder") + string("ssh-connection") + string("publickey") + b"\0"
           + string("ssh-ed25519") + string(blob))
    check(c.read() == bytes([60]) + string("ssh-ed25519") + string(blob), "a listed key's query gets PK_OK")
    c.send(bytes([50]) + string("alder") + string("ssh-connection") + string("publickey") + b"\0"
           + string("ssh-ed25519") + string(sshwire.ed25519_blob(os.urandom(32))))
    check(c.read()[0] == 51, "an unlisted key's query gets USERAUTH_FAILURE")
    data = (string(c.h) + bytes([50]) + string("alder") + string("ssh-connection") + string("publickey") + b"\1"
            + string("ssh-ed25519") + string(blob))
    bad = bytearray(key.sign(data))
    bad[3] ^= 4
    c.send(bytes([50]) + string("alder") + string("ssh-connection") + string("publickey") + b"\1"
           + string("ssh-ed25519") + string(blob) + string(string("ssh-ed25519") + string(bytes(bad))))
    check(c.read()[0] == 51, "a bad signature gets USERAUTH_FAILURE")
    c.send(bytes([50]) + string("alder") + string("ssh-connection") + string("publickey") + b"\1"
           + string("ssh-ed25519") + string(blob) + string(string("ssh-ed25519") + string(key.sign(data))))
    check(c.read() == b"\x34", "the signed request logs in")
    c.sock.close()
    c = after_kex()
    c.service()
    for i in range(20):
        c.send(bytes([2]) + string("x") if i % 2 else bytes([50]) + string("alder") + string("ssh-connection")
               + string("password") + b"\0" + string("nope"))
        if i % 2 == 0:
            c.read()
    check(c.closed(60) and srv.wait_error("authentication failed"), "twenty packets without success end the session")

    # Channel requests.
    c = authed(port)
    c.open_session()
    answers = []
    for i in range(13):
        c.request("env", string(f"LC_{i}") + string("C"))
        answers.append(c.read())
    check(answers == [bytes([100]) + u32(7)] * 13, "each env request gets CHANNEL_FAILURE")
    c.request("pty-req", string("xterm") + u32(0) + u32(1000) + u32(0) + u32(0) + string(""))
    c.read()
    c.request("exec", string("winsize"))
    c.read()
    p = c.read()
    check(p == bytes([94]) + u32(7) + string("80x24\n"), "13 env requests, then exec; 0 columns and 1000 rows ignored")
    c.sock.close()
    c = authed(port)
    c.open_session()
    c.request("pty-req", string("xterm") + u32(132) + u32(43) + u32(0) + u32(0) + string(""))
    c.read()
    c.request("exec", string("winsize"))
    c.read()
    check(c.read() == bytes([94]) + u32(7) + string("132x43\n"), "a 132x43 pty is kept")
    c.sock.close()
    c = authed(port)
    c.open_session()
    for i in range(13):
        c.request("x11-req", b"\0" + string("MIT-MAGIC-COOKIE-1") + string("00") + u32(0), want=False)
    check(c.closed() and srv.wait_error("no shell request"), "13 other requests: no shell request")

    check(srv.proc.poll() is None, "the server is still up")
    c = authed(port)
    check(c.open_session()[0] == 91, "a session still opens after all that")
    srv.stop()


# ---------------------------------------------------------------- limits

def group_limits():
    srv = Server()
    port = srv.port
    t0 = time.time()
    silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(6)]
    time.sleep(1)
    seventh = socket.create_connection(("127.0.0.1", port))
    seventh.settimeout(10)
    got = b""
    try:
        while True:
            c = seventh.recv(1000)
            if not c:
                break
            got += c
    except socket.timeout:
        pass
    check(got == b"Kestrin sshd: too many concurrent sessions, try again\r\n", "a seventh connection is turned away")
    check(srv.wait_error("no client version", timeout=40, count=6), "six silent connections: no client version")
    check(time.time() - t0 < 36, f"within 30 s ({time.time() - t0:.1f} s)")
    for s in silent:
        s.close()
    seventh.close()
    time.sleep(1)  # the ended sessions leave their slots
    t0 = time.time()
    held = []
    for _ in range(6):
        c = sshwire.Client(port, timeout=90)
        c.handshake()
        held.append(c)
    check(srv.wait_error("login grace time", timeout=75, count=6), "six silent after the key exchange: login grace time")
    el = time.time() - t0
    check(55 <= el <= 70, f"at 60 s ({el:.1f} s)")
    c = authed(port)
    check(c.open_session()[0] == 91, "then a real login works")
    srv.stop()


SERVERS = []
_start = Server.start


def _tracked_start(self, port=0):
    _start(self, port)
    SERVERS.append(self)


Server.start = _tracked_start

try:
    {"clients": group_clients, "probe": group_probe, "kat": group_kat, "hostile": group_hostile,
     "limits": group_limits}[GROUP]()
finally:
    for srv in SERVERS:  # whatever a failed check left running
        if srv.proc.poll() is None:
            srv.stop()
    shutil.rmtree(T, ignore_errors=True)
if FAILS:
    print(f"{len(FAILS)} failed", flush=True)
    sys.exit(1)
