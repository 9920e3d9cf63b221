#!/usr/bin/python3
"""The kernel's SSH service and probe under QEMU, against OpenSSH's ssh, sshd
and ssh-keyscan and Dropbear's dbclient and dropbear. The guest's e1000 is on
restricted user networking: 127.0.0.1:P forwards to the guest's 2222, and the
guest's 10.0.2.100/.101/.103 port 22 lead to loopback servers the test runs.

    test_ssh.py CASE
"""

import base64
import hashlib
import os
import re
import select
import shutil
import socket
import subprocess
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ssh"))
from kqemu import Machine, build_dir, settings  # noqa: E402
import sshwire  # noqa: E402

BOOT_TIMEOUT = 300
CMD_TIMEOUT = 120
DATA_BYTES = 64 * 1024 * 1024
LISTENING = re.compile(rb"sshd: listening on :2222, host key SHA256: ((?:[0-9a-f]{4}:){15}[0-9a-f]{4})\n")
ROW_RUNNING = b"  orrin      running   [kernel-hosted, SSH :2222]\n"
ROW_STOPPED = b"  orrin      stopped   [kernel-hosted, SSH :2222]\n"


def check(cond, what, m=None):
    if not cond:
        log = m.output.decode(errors="replace")[-6000:] if m is not None else ""
        raise AssertionError(f"{what}\nCOM1 log (end):\n{log}")
    print("ok   " + what, flush=True)


def pw(user):
    return settings()[f"{user}_password"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def disk(tmp, name, size):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def guestfwd(addr, port):
    return f"guestfwd=tcp:{addr}:22-cmd:socat - TCP:127.0.0.1:{port}"


class Guest:
    """A booted kernel with a card: its SSH port on the host and the console."""

    def __init__(self, m, port):
        self.m = m
        self.port = port

    def boot(self):
        self.m.expect(b"login: ", timeout=BOOT_TIMEOUT)
        self.m.expect(LISTENING, timeout=BOOT_TIMEOUT)
        self.fingerprint = LISTENING.search(self.m.output).group(1).decode()

    def login(self, user):
        self.m.send(f"{user} {pw(user)}\r".encode())
        self.m.expect(f"{user}:files> ".encode(), timeout=CMD_TIMEOUT)

    def cmd(self, line, prompt, timeout=CMD_TIMEOUT):
        self.m.send(line.encode() + b"\r")
        return self.m.expect(prompt.encode(), timeout=timeout)

    def ssh(self, args, input=None, env=None, timeout=180, known=None):
        e = dict(os.environ)
        e.update(env or {})
        base = ["ssh", "-F", "/dev/null", "-p", str(self.port), "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=60"]
        if known:
            base += ["-o", f"UserKnownHostsFile={known}"]
        else:
            base += ["-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no"]
        return subprocess.run(base + args, input=input, capture_output=True, env=e, timeout=timeout)


PINNED = ["-o", "KexAlgorithms=curve25519-sha256", "-o", "HostKeyAlgorithms=ssh-ed25519",
          "-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha2-256"]


def key_opts():
    return ["-i", os.path.join(build_dir(), "mnt_ssh_key"), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"]


def askpass(tmp, password):
    script = os.path.join(tmp, "askpass.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$KEST_TEST_PW\"\n")
    os.chmod(script, 0o700)
    return {"SSH_ASKPASS": script, "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0", "KEST_TEST_PW": password}


def machine(tmp, name, rules=(), data=None, port=None):
    port = port or free_port()
    data = data or disk(tmp, "data.img", DATA_BYTES)
    rules = [f"hostfwd=tcp:127.0.0.1:{port}-:2222"] + list(rules)
    m = Machine(image=os.path.join(build_dir(), "kestrin.img"), disks=[data], name=name, nic=("e1000", rules))
    return m, port, data


# ---- cases ----

def case_service(tmp):
    m, port, data = machine(tmp, "ssh-service")
    with m:
        g = Guest(m, port)
        g.boot()
        check(True, "boot with a card: the listening line with 16 groups")
        g.login("root")
        got = g.cmd("admin service list", "root:files> ")
        check(ROW_RUNNING in got, "orrin listed running", m)
        idle = subprocess.Popen(["ssh", "-F", "/dev/null", "-p", str(port), "-o", "UserKnownHostsFile=/dev/null",
                                 "-o", "StrictHostKeyChecking=no", "-tt"] + key_opts() + ["alder@127.0.0.1"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(15)  # logged in, idle at its prompt
        got = g.cmd("admin service stop orrin", "root:files> ")
        check(b"stopping service 'orrin'\n" in got, "stop", m)
        m.expect(b"sshd: stopped\n", timeout=CMD_TIMEOUT)
        try:  # stdin stays open: only the stop can end it
            idle.wait(timeout=60)
            ended = True
        except subprocess.TimeoutExpired:
            idle.kill()
            ended = False
        check(ended and b"Kestrin SSH shell" in idle.stdout.read(), "an idle session ends with the stop", m)
        got = g.cmd("admin service list", "root:files> ")
        check(ROW_STOPPED in got, "orrin listed stopped", m)
        before = len(LISTENING.findall(m.output))
        got = g.cmd("admin service start orrin", "root:files> ")
        check(re.search(rb"started service 'orrin' \(task \d+\)\n", got), "start", m)
        m.expect(LISTENING, timeout=CMD_TIMEOUT)
        got = g.cmd("admin service restart orrin", "root:files> ")
        check(b"stopping service 'orrin'" in got and b"started service 'orrin'" in got, "restart", m)
        time.sleep(2)
        got = g.cmd("admin service list", "root:files> ")
        check(ROW_RUNNING in got and len(LISTENING.findall(m.output)) >= before + 2, "running after restart", m)
        r = g.ssh(PINNED + key_opts() + ["root@127.0.0.1", "whoami"])
        check(r.returncode == 0 and r.stdout == b"root\n", f"a key login after the restart ({r.stderr!r})", m)
    with Machine(image=os.path.join(build_dir(), "kestrin.img"), disks=[data], name="ssh-nocard") as m:
        m.expect(b"login: ", timeout=BOOT_TIMEOUT)
        check(b"sshd:" not in m.output, "-nic none: no listening line", m)
        g = Guest(m, 0)
        g.login("root")
        got = g.cmd("admin service start orrin", "root:files> ")
        check(b"admin: could not start orrin (no network card)\n" in got, "no card: orrin cannot start", m)


def case_logins(tmp):
    m, port, data = machine(tmp, "ssh-logins")
    with m:
        g = Guest(m, port)
        g.boot()
        for u in ("root", "alder"):
            r = g.ssh(PINNED + key_opts() + [f"{u}@127.0.0.1", "whoami"])
            check(r.returncode == 0 and r.stdout == f"{u}\n".encode(), f"the /mnt key logs in as {u}", m)
        key = os.path.join(tmp, "alder_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        pub = open(key + ".pub").read().strip()
        g.login("alder")
        g.cmd(f"echo {pub} > files/authorized_keys", "alder:files> ")
        opts = ["-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"]
        r = g.ssh(PINNED + opts + ["alder@127.0.0.1", "whoami"])
        check(r.stdout == b"alder\n", "a key alder put in files/authorized_keys logs in as alder", m)
        r = g.ssh(PINNED + opts + ["birch@127.0.0.1", "whoami"])
        check(r.returncode == 255, "and not as birch", m)
        pwo = ["-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"]
        r = g.ssh(PINNED + pwo + ["birch@127.0.0.1", "whoami"], env=askpass(tmp, pw("birch")))
        check(r.stdout == b"birch\n" and r.returncode == 0, "password login", m)
        r = g.ssh(PINNED + pwo + ["birch@127.0.0.1", "whoami"], env=askpass(tmp, "not-it"))
        check(r.returncode == 255, "a wrong password is refused", m)

        r = g.ssh(PINNED + key_opts() + ["alder@127.0.0.1", "ls"])
        check(r.returncode == 0 and b"authorized_keys" in r.stdout and b"\r" not in r.stdout, "exec ls", m)
        r = g.ssh(PINNED + key_opts() + ["alder@127.0.0.1", "##LOAD## ##MEM##"])
        out = r.stdout.decode()
        n = int(re.search(r"\n\d+\.\d\d \d+\.\d\d \d+\.\d\d (\d+)/\d+ 1000\n", out).group(1))
        rows = out.split("COMMAND         %CPU %MEM\n")[1].split("##END##")[0].splitlines()
        check(out.startswith("##LOAD##\n") and out.endswith("##END##\n") and len(rows) == n,
              f"the metrics block, {n} tasks", m)

        r = g.ssh(PINNED + key_opts() + ["-tt", "alder@127.0.0.1"], input=b"whoami\nps\nexit\n")
        o = r.stdout
        check(o.startswith(b"\r\nKestrin SSH shell. Commands run remotely; 'exit' to quit.\r\n"), "shell banner", m)
        check(b"\r\nalder\r\n" in o and b"TASK  STATE  KIND      USER\r\n" in o, "CRLF output", m)
        check(o.endswith(b"bye\r\n") and r.returncode == 255, "bye, no exit-status", m)
        r = g.ssh(PINNED + key_opts() + ["-tt", "alder@127.0.0.1"], input=b"quit x\n")
        check(r.stdout.endswith(b"bye\r\n"), "quit x ends the session", m)
        got = g.cmd("whoami", "alder:files> ")
        check(b"alder\n" in got, "COM1 still answers", m)

        # The stock client's defaults; the host key then survives a reboot.
        known = os.path.join(tmp, "known_hosts")
        base = ["ssh", "-F", "/dev/null", "-p", str(port), "-o", f"UserKnownHostsFile={known}",
                "-o", "StrictHostKeyChecking=accept-new"] + key_opts()
        r = subprocess.run(base + ["alder@127.0.0.1", "whoami"], capture_output=True, timeout=180)
        check(r.stdout == b"alder\n", "default algorithms", m)
        r = subprocess.run(["ssh-keyscan", "-t", "ed25519", "-p", str(port), "127.0.0.1"], capture_output=True,
                           timeout=120)
        raw = base64.b64decode(r.stdout.split()[2])[-32:]
        fp = hashlib.sha256(raw).hexdigest()
        check(":".join(fp[i:i + 4] for i in range(0, 64, 4)) == g.fingerprint, "keyscan = listening line", m)
    m, port, data = machine(tmp, "ssh-logins-2", data=data, port=port)
    with m:
        g = Guest(m, port)
        g.boot()
        r = subprocess.run(["ssh", "-F", "/dev/null", "-p", str(port), "-o", f"UserKnownHostsFile={known}",
                            "-o", "StrictHostKeyChecking=yes"] + key_opts() + ["alder@127.0.0.1", "whoami"],
                           capture_output=True, timeout=180)
        check(r.returncode == 0, "after a reboot StrictHostKeyChecking=yes passes", m)


def case_channel(tmp):
    m, port, data = machine(tmp, "ssh-channel")
    with m:
        g = Guest(m, port)
        g.boot()
        for n in (3000, 10000):
            typed = bytes(32 + (i * 7) % 90 for i in range(n))
            r = g.ssh(PINNED + key_opts() + ["-tt", "alder@127.0.0.1"], input=b"quill\n" + typed + b"\x18exit\n")
            want = f"quill: {n} {hashlib.sha256(typed).hexdigest()}".encode()
            check(want in r.stdout, f"{n} bytes typed into quill arrive whole", m)
        g.login("alder")
        g.cmd("xtest print 61440 > files/big", "alder:files> ")
        r = g.ssh(PINNED + key_opts() + ["-tt", "alder@127.0.0.1"], input=b"cat big\nexit\n")
        body = r.stdout.replace(b"\r\n", b"\n")
        letters = bytes(97 + i % 26 for i in range(61440))
        check(letters in body, "shell cat of 60 KiB: every byte", m)
        ssh = "ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR"
        keyf = os.path.join(build_dir(), "mnt_ssh_key")
        r = subprocess.run(f"{ssh} -p {port} -i {keyf} -o IdentitiesOnly=yes alder@127.0.0.1 'xtest print 3000000'"
                           " | (sleep 5; sha256sum)", shell=True, capture_output=True, timeout=600)
        want = hashlib.sha256(bytes(97 + i % 26 for i in range(3000000))).hexdigest().encode()
        check(r.returncode == 0 and want in r.stdout, "slow reader of 3,000,000 bytes (OpenSSH)", m)
        dbkey = os.path.join(tmp, "key.db")
        subprocess.run(["dropbearconvert", "openssh", "dropbear", keyf, dbkey], capture_output=True, check=True)
        r = subprocess.run(f"dbclient -yy -p {port} -i {dbkey} alder@127.0.0.1 'xtest print 300000'"
                           " | (sleep 3; sha256sum)", shell=True, capture_output=True, timeout=600)
        want = hashlib.sha256(bytes(97 + i % 26 for i in range(300000))).hexdigest().encode()
        check(r.returncode == 0 and want in r.stdout, "slow reader of 300,000 bytes (dbclient)", m)
        env = {"LANG": "C.UTF-8"}
        env.update({f"LC_{v}": "C.UTF-8" for v in ("CTYPE", "NUMERIC", "TIME", "COLLATE", "MONETARY", "MESSAGES",
                                                   "PAPER", "NAME", "ADDRESS", "TELEPHONE", "MEASUREMENT",
                                                   "IDENTIFICATION")})
        r = g.ssh(PINNED + key_opts() + ["-tt", "-o", "SendEnv=LANG LC_*", "alder@127.0.0.1"],
                  input=b"whoami\nexit\n", env=env)
        check(b"\r\nalder\r\n" in r.stdout, "LANG and 12 LC_*: the shell opens", m)
        before = len(m.output)
        r = g.ssh(PINNED + key_opts() + ["-tt", "alder@127.0.0.1"],
                  input=f"passwd\n{pw('alder')}\nnew-alder-pw\nnew-alder-pw\nexit\n".encode())
        check(b"password" in r.stdout.lower() and b"password" not in m.output[before:].lower(),
              "passwd prompts in the channel, none on COM1", m)
        pwo = ["-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"]
        r = g.ssh(PINNED + pwo + ["alder@127.0.0.1", "whoami"], env=askpass(tmp, "new-alder-pw"))
        check(r.stdout == b"alder\n", "the new password works", m)


def case_probe(tmp):
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
    check(not re.search(r":22\s", out), "nothing listens on port 22")
    os.makedirs("/run/sshd", exist_ok=True)
    hk = os.path.join(tmp, "hk")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hk], check=True)
    dk = os.path.join(tmp, "dk")
    subprocess.run(["dropbearkey", "-t", "ed25519", "-f", dk], capture_output=True, check=True)
    s_port, d_port = free_port(), free_port()
    port = free_port()
    servers = [
        subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", "/dev/null", "-o", f"ListenAddress=127.0.0.1:{s_port}",
                          "-o", f"HostKey={hk}", "-o", "PidFile=none"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL),
        subprocess.Popen(["dropbear", "-F", "-E", "-p", f"127.0.0.1:{d_port}", "-r", dk], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL),
    ]
    try:
        rules = [guestfwd("10.0.2.100", s_port), guestfwd("10.0.2.101", port), guestfwd("10.0.2.103", d_port)]
        m, port, data = machine(tmp, "ssh-probe", rules=rules, port=port)
        with m:
            g = Guest(m, port)
            g.boot()
            g.login("root")
            blob = base64.b64decode(open(hk + ".pub").read().split()[1])
            d = hashlib.sha256(blob).hexdigest()
            fp = ":".join(d[i:i + 4] for i in range(0, 64, 4)).encode()
            got = g.cmd("ssh 10.0.2.100", "root:files> ", timeout=300)
            check(b"ssh 10.0.2.100:22 \xe2\x80\x94 handshake...\n" in got and b"signature VERIFIED" in got
                  and fp in got and b"SERVICE_ACCEPT round-trip" in got, "probe of sshd: VERIFIED", m)
            lf = subprocess.run(["ssh-keygen", "-lf", hk + ".pub"], capture_output=True, text=True).stdout.split()[1]
            check(base64.b64decode(lf[7:] + "=") == hashlib.sha256(blob).digest(), "= ssh-keygen -lf, decoded", m)
            got = g.cmd("ssh 10.0.2.103", "root:files> ", timeout=300)
            check(b"signature VERIFIED" in got and b"SERVICE_ACCEPT round-trip" in got, "probe of dropbear", m)
            got = g.cmd("ssh 10.0.2.101", "root:files> ", timeout=300)
            check(b"signature VERIFIED" in got and g.fingerprint.encode() not in got, "self-probe: the blob's hash", m)
            got = g.cmd("ssh", "root:files> ")
            check(b"ssh: usage: ssh <host>\n" in got, "usage", m)
            g.cmd("admin service stop orrin", "root:files> ")
            m.expect(b"sshd: stopped\n", timeout=CMD_TIMEOUT)
            got = g.cmd("ssh 10.0.2.100", "root:files> ", timeout=300)
            check(b"signature VERIFIED" in got, "the probe works with orrin stopped", m)
    finally:
        for s in servers:
            s.terminate()
            s.wait(10)


def case_limits(tmp):
    m, port, data = machine(tmp, "ssh-limits")
    with m:
        g = Guest(m, port)
        g.boot()
        t0 = time.time()
        silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(6)]
        time.sleep(5)
        seventh = socket.create_connection(("127.0.0.1", port), timeout=60)
        got = b""
        try:
            while b"\n" not in got:
                c = seventh.recv(200)
                if not c:
                    break
                got += c
        except socket.timeout:
            pass
        check(got == b"Kestrin sshd: too many concurrent sessions, try again\r\n", "a seventh is turned away", m)
        for _ in range(6):
            m.expect(b"sshd: session error: no client version\n", timeout=60)
        check(time.time() - t0 < 45, f"six silent: no client version ({time.time() - t0:.0f} s)", m)
        for s in silent:
            s.close()
        time.sleep(3)
        t0 = time.time()
        held = []
        for _ in range(6):
            c = sshwire.Client(port, timeout=120)
            c.handshake()
            held.append(c)
        for _ in range(6):
            m.expect(b"sshd: session error: login grace time\n", timeout=120)
        el = time.time() - t0
        check(50 <= el <= 90, f"six silent after the exchange: login grace time ({el:.0f} s)", m)
        for c in held:
            c.sock.close()
        time.sleep(3)
        # Hostile input: each ends its own session with a line; the machine stays up.
        c = sshwire.Client(port, timeout=120)
        c.handshake()
        c.send_plain_packet(sshwire.u32(11) + bytes([4]) + bytes(12))
        m.expect(b"sshd: session error: no SERVICE_REQUEST\n", timeout=CMD_TIMEOUT)
        c = sshwire.Client(port, timeout=120)
        c.handshake()
        c.send(bytes([5]) + sshwire.string("ssh-userauth"), flip_mac_bit=True)
        m.expect(b"sshd: session error: no SERVICE_REQUEST\n", timeout=CMD_TIMEOUT)
        c = sshwire.Client(port, timeout=120)
        try:
            c.handshake(q_c=bytes(32))
        except EOFError:
            pass
        m.expect(b"sshd: session error: bad Q_C (small order)\n", timeout=CMD_TIMEOUT)
        r = g.ssh(PINNED + key_opts() + ["alder@127.0.0.1", "whoami"])
        check(r.stdout == b"alder\n", "then a real login works", m)


class Shell:
    """An interactive `ssh -tt` session read as it goes."""

    def __init__(self, port, user):
        self.p = subprocess.Popen(["ssh", "-F", "/dev/null", "-p", str(port), "-o", "LogLevel=ERROR",
                                   "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-tt"]
                                  + key_opts() + [f"{user}@127.0.0.1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.seen = b""

    def send(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def expect(self, want, timeout=CMD_TIMEOUT):
        """What arrived up to and including want (the rest is kept for the next call)."""
        end = time.monotonic() + timeout
        while want not in self.seen:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                raise AssertionError(f"{want!r} not seen over SSH in {timeout} s: {self.seen[-300:]!r}")
            data = os.read(self.p.stdout.fileno(), 65536)
            if not data:
                raise AssertionError(f"the session ended before {want!r}: {self.seen[-300:]!r}")
            self.seen += data
        i = self.seen.index(want) + len(want)
        got, self.seen = self.seen[:i], self.seen[i:]
        return got

    def kill(self):
        self.p.kill()
        self.p.wait()


def case_interrupt(tmp):
    """Ctrl-C typed in an SSH session ends its tool, and a client that goes away ends it too."""
    m, port, data = machine(tmp, "ssh-interrupt")
    with m:
        g = Guest(m, port)
        g.boot()
        sh = Shell(port, "alder")
        a = b"alder@kest:files> "
        sh.expect(a)
        times = []
        # A tool making no call, one waiting for a child that never ends, one at
        # its read for input: each ends at 0x03 and the prompt comes back.
        for line, started in ((b"xtest loop", b"loop: running\r\n"), (b"xtest exec spin", b"xtest exec spin\r\n"),
                              (b"xtest key 0", b"key: ready\r\n")) * 3:
            sh.send(line + b"\n")
            sh.expect(started)
            t0 = time.monotonic()
            sh.send(b"\x03")
            got = sh.expect(a)
            times.append(time.monotonic() - t0)
            check(got.endswith(b"^C\r\n" + a), f"{line.decode()}: ^C then the prompt ({got[-60:]!r})", m)
        # A byte typed while the tool computes stays for the tool.
        sh.send(b"xtest key 30000000\n")
        sh.expect(b"key: ready\r\n")
        sh.send(b"z")
        got = sh.expect(a)
        check(got.endswith(b"key: 7a\r\n" + a), f"a byte typed during the run reached the tool ({got!r})", m)
        sh.send(b"whoami\n")
        check(sh.expect(a).endswith(b"alder\r\n" + a), "the same session after Ctrl-C", m)
        # The client goes away while its tool loops: the tool and the session end,
        # and the console runs tools again.
        sh.send(b"xtest loop\n")
        sh.expect(b"loop: running\r\n")
        sh.kill()
        g.login("root")
        end = time.monotonic() + CMD_TIMEOUT
        while True:
            out = g.cmd("ps", "root:files> ")
            rows = [r for r in out.split(b"\n") if re.match(rb"\d+ ", r)]
            if len(rows) == 2 or time.monotonic() > end:
                break
            time.sleep(1)
        check(len(rows) == 2, f"the session's task ended with its client: {out!r}", m)
        check(b"hi\n" in g.cmd("echo hi", "root:files> "), "the console runs a tool again", m)
        print(f"ctrl-c to prompt over SSH: median {statistics.median(times) * 1000:.0f} ms of {len(times)} (TCG)")


CASES = {"service": case_service, "logins": case_logins, "channel": case_channel, "probe": case_probe,
         "limits": case_limits, "interrupt": case_interrupt}

if __name__ == "__main__":
    tmp = tempfile.mkdtemp(prefix="kest-ssh-sys-")
    try:
        CASES[sys.argv[1]](tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
