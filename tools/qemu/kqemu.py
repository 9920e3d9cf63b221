#!/usr/bin/python3
"""QEMU harness for Kestrin's system tests and for `make run`.

Standard library only. A Machine boots an image with COM1 on a socket,
offers expect-with-timeout and send on it, QMP for monitor commands, keys and
screen dumps, and always stops QEMU when its with-block ends.

    from kqemu import Machine, settings, build_dir, root_dir
    with Machine(image="build/kestrin.img",   # IDE primary master (raw), on a throw-away overlay
                 disks=[],                     # further raw disks, IDE (AHCI with machine="q35"), writable
                 machine="pc", vga="none",     # vga: "none" | "std"
                 memory="512M", extra_args=[], no_reboot=True, name="test",
                 boot_snapshot=True,           # False: the boot image's writes are kept
                 paused=False,                 # True: stopped before the first instruction
                 nic=Nic("e1000", pcap="/tmp/x.pcap")) as m:  # default: no card (see Nic)
        out = m.expect(b"login: ", timeout=30)   # bytes since the last expect, through the match;
                                                 # TimeoutError carries the whole COM1 log
        m.send(b"root\\r")                       # raw bytes to COM1
        m.read_for(2)                            # whatever COM1 prints in the next 2 s
        m.hmp("info mem")                        # human monitor command through QMP
        m.send_key("ret"); m.screendump("/tmp/x.ppm")
        m.run_to(0xffffffff80000000)             # paused machines: run to an address (gdb stub)
        m.resume()
        code = m.wait_exit(timeout=30)           # QEMU's status; isa-debug-exit gives (v << 1) | 1
    # QEMU is stopped when the block ends, even on exceptions; the COM1 log is
    # kept in <build>/test-logs/<name>.log.

Runs under TCG unless KEST_KVM=1 and a short KVM boot printed the banner.
`kqemu.py run --build build --state .state [--fresh]` is `make run`.
"""

import argparse
import ctypes
import json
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

QEMU = "qemu-system-x86_64"
BANNER = "\nKestrin \u2014 proof of concept\n".encode()

# Root disk smaller than the data disk: the kernel gives the smaller second
# disk the root role and the larger the data role.
RUN_ROOT_DISK_BYTES = 16 * 1024 * 1024
RUN_DATA_DISK_BYTES = 64 * 1024 * 1024
# make run: the SSH service on 2222, the console's `serve` (guest 8080) on 8081,
# the web server ferrow (guest 80) on 8080, and the guest's update server
# (10.0.2.100:443) on tools/update-server's 8443.
RUN_UPDATE_SERVER_PORT = 8443
RUN_PORT_FORWARDS = ["hostfwd=tcp:127.0.0.1:2222-:2222", "hostfwd=tcp:127.0.0.1:8081-:8080",
                     "hostfwd=tcp:127.0.0.1:8080-:80",
                     f"guestfwd=tcp:10.0.2.100:443-cmd:socat - TCP:127.0.0.1:{RUN_UPDATE_SERVER_PORT}"]


def root_dir():
    """The checkout root (KEST_ROOT, else two levels above this file)."""
    env = os.environ.get("KEST_ROOT")
    if env:
        return os.path.abspath(env)
    return os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def build_dir():
    """The build folder (KEST_BUILD, else <root>/build)."""
    env = os.environ.get("KEST_BUILD")
    if env:
        return os.path.abspath(env)
    return os.path.join(root_dir(), "build")


def probe_field(text, key):
    """The value of a probe's "key: value" result line; a missing line fails the
    test with the probe's output."""
    found = re.search(rf"^{re.escape(key)}: (.*)$", text, re.M)
    if not found:
        raise AssertionError(f"no {key!r} line\nCOM1 log:\n{text}")
    return found.group(1)


# What ends a probe of kestrin-probe.img: its own end line, or the kernel stopping under it.
PROBE_END = re.compile(rb"probe \w+: end -?\d+\n|\n\[KERNEL PANIC\] [^\n]*\n|\n\[KERNEL FAULT: [^\n]*\]\n")


def await_probe(m, name, timeout):
    """Waits for probe `name` to end and returns the status it printed; a panic or
    a kernel fault fails at once instead of waiting for an exit that never comes."""
    end = m.expect(PROBE_END, timeout=timeout)
    if re.search(rb"\n\[KERNEL (PANIC|FAULT)", end):
        raise AssertionError(f"probe {name}: the kernel stopped instead of the probe ending\n"
                             f"COM1 log:\n{m.output.decode(errors='replace')}")
    return int(re.search(rb"end (-?\d+)\n$", end).group(1))


def settings(path=None):
    """The build settings file as a dict of key -> string value."""
    path = path or os.path.join(root_dir(), "build-settings.conf")
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            out[key.strip()] = value.strip()
    return out


_RECOVERY_KEY = re.compile(rb"(RECOVERY KEY[^\n]*\n\s*|recover )[0-9a-fA-F]{64}")


def redacted(data):
    """COM1 bytes as logs keep them: the build's passwords (echoed when typed
    after a user name) and recovery keys (shown once, typed to recover)
    replaced by a placeholder."""
    try:
        secrets = [v.encode() for k, v in settings().items() if k.endswith("_password") and len(v) >= 4]
    except OSError:
        secrets = []
    for s in sorted(secrets, key=len, reverse=True):
        data = data.replace(s, b"<password>")
    return _RECOVERY_KEY.sub(rb"\1<recovery key>", data)


def _resolve(path):
    """An absolute path; a relative one that is not found from here is taken
    from the checkout root, so "build/kestrin.img" works from CTest's folder."""
    if os.path.isabs(path) or os.path.exists(path):
        return os.path.abspath(path)
    return os.path.join(root_dir(), path)


def _die_with_parent():
    """Runs in the QEMU child before exec: the kernel kills QEMU when the harness
    ends, even when the harness itself is killed (a CTest time-out), so no test
    leaves a QEMU behind."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _base_args(machine, memory, vga):
    return [QEMU, "-machine", machine, "-cpu", "max", "-m", memory, "-display", "none",
            "-vga", vga, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]


# The only forwards user networking may carry: inbound from loopback, and
# outbound to a loopback server through one socat per connection.
_HOSTFWD = re.compile(r"hostfwd=(tcp|udp):127\.0\.0\.1:\d+-(10\.0\.2\.\d+)?:\d+")
_GUESTFWD = re.compile(r"guestfwd=tcp:10\.0\.2\.\d+:\d+-cmd:socat - TCP:127\.0\.0\.1:\d+")
DEFAULT_MAC = "52:54:00:12:34:56"


class Nic:
    """One network card and the network behind it (netdev n0).

    net="user": QEMU's user networking, always restrict=on, with `forwards`
        (hostfwd on 127.0.0.1, guestfwd to a loopback socat only);
    net="socket": a loopback UDP pair, `socket=(peer_port, local_port)`: a
        script on 127.0.0.1:peer_port is the card's whole network;
    net="tap": `tap=ifname`, only inside a network namespace a test made
        (KEST_NETNS=1, set by tests/system/netns.py).
    pcap: a file that receives every frame of the card (filter-dump)."""

    def __init__(self, model="e1000", mac=DEFAULT_MAC, net="user", forwards=(), socket=None, tap=None,
                 pcap=None):
        self.model, self.mac, self.net = model, mac, net
        self.forwards, self.socket, self.tap, self.pcap = list(forwards), socket, tap, pcap

    def netdev(self):
        if self.net == "user":
            for r in self.forwards:
                if not (_HOSTFWD.fullmatch(r) or _GUESTFWD.fullmatch(r)):
                    raise ValueError(f"forward rule {r!r} refused: only hostfwd=tcp:127.0.0.1:P-:G and "
                                     "guestfwd=tcp:10.0.2.x:P-cmd:socat - TCP:127.0.0.1:H stay on loopback")
            return ",".join(["user", "id=n0", "restrict=on"] + self.forwards)
        if self.forwards:
            raise ValueError("forward rules belong to user networking")
        if self.net == "socket":
            peer, local = self.socket
            return f"socket,id=n0,udp=127.0.0.1:{int(peer)},localaddr=127.0.0.1:{int(local)}"
        if self.net == "tap":
            if os.environ.get("KEST_NETNS") != "1":
                raise ValueError("a tap card runs only inside a test's network namespace (tests/system/netns.py)")
            if not re.fullmatch(r"[a-z0-9]{1,15}", self.tap or ""):
                raise ValueError(f"tap name {self.tap!r} refused")
            return f"tap,id=n0,ifname={self.tap},script=no,downscript=no"
        raise ValueError(f"unknown network {self.net!r}")

    def args(self):
        if not re.fullmatch(r"[0-9a-f]{2}(:[0-9a-f]{2}){5}", self.mac):
            raise ValueError(f"MAC {self.mac!r} refused")
        a = ["-netdev", self.netdev(), "-device", f"{self.model},netdev=n0,mac={self.mac}"]
        if self.pcap:
            if "," in self.pcap:
                raise ValueError("a pcap path may not hold a comma")
            a += ["-object", f"filter-dump,id=f0,netdev=n0,file={self.pcap}"]
        return a


def _nic_args(nic):
    """nic: None for no card, a Nic, or (model, [forward rules]) for a card on
    restricted user networking, e.g. ("e1000", ["hostfwd=tcp:127.0.0.1:2222-:2222"])."""
    if nic is None:
        return ["-nic", "none"]
    if isinstance(nic, tuple):
        model, rules = nic
        nic = Nic(model, forwards=rules)
    return nic.args()


def _drive_args(image, disks, boot_snapshot=False, cache="unsafe"):
    """Test disks ignore the guest's FLUSH CACHE (cache=unsafe): every sector the
    guest writes still reaches the file (raw images write through the host's page
    cache), but a boot that provisions a fresh store no longer waits for an fsync
    per sector. `make run` passes cache="writeback" so flushes reach the host disk."""
    args = []
    for index, path in enumerate([image] + list(disks)):
        if path is None:
            continue
        snap = ",snapshot=on" if index == 0 and boot_snapshot else ""
        args += ["-drive", f"file={path},format=raw,if=ide,index={index},media=disk,cache={cache}{snap}"]
    return args


# ---- KVM: only on request, and only after a canary boot reached the banner ----

_kvm_verdict = None


def _kvm_wanted():
    return os.environ.get("KEST_KVM") == "1"


def use_kvm(canary_image=None, timeout=8.0):
    """True when KEST_KVM=1 and a short KVM boot of the image printed the banner."""
    global _kvm_verdict
    if _kvm_verdict is not None:
        return _kvm_verdict
    _kvm_verdict = False
    if not _kvm_wanted() or not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    image = canary_image or os.path.join(build_dir(), "kestrin.img")
    if not os.path.exists(image):
        return False
    try:
        with Machine(image=image, name="kvm-canary", kvm=True) as m:
            m.expect(BANNER, timeout=timeout)
        _kvm_verdict = True
    except (TimeoutError, OSError, RuntimeError):
        _kvm_verdict = False
    return _kvm_verdict


class Machine:
    """One QEMU run. Use as a context manager; QEMU is stopped on exit."""

    def __init__(self, image=None, disks=(), machine="pc", vga="none", memory="512M",
                 extra_args=(), no_reboot=True, name="test", kvm=None, paused=False,
                 boot_snapshot=True, nic=None):
        self.image = _resolve(image) if image else None
        # No network card unless asked for; QEMU would otherwise add one on
        # unrestricted user networking. nic= is a Nic (card, network, pcap) or
        # (model, forward rules); user networking is always restrict=on.
        self.nic = nic
        self.disks = [_resolve(d) for d in disks]
        self.machine = machine
        self.vga = vga
        self.memory = memory
        self.extra_args = list(extra_args)
        self.no_reboot = no_reboot
        self.name = name
        self.kvm = kvm
        # paused: the guest waits before its first instruction, with QEMU's
        # gdb stub attached, until run_to() or resume().
        self.paused = paused
        # The boot image's writes go to a throw-away overlay, so the build's
        # image never changes and tests can boot it side by side. A test that
        # needs its boot disk's writes boots its own copy with False.
        self.boot_snapshot = boot_snapshot
        self._gdb = None
        self.output = b""
        self._pos = 0  # start of what the next expect may match
        self._cond = threading.Condition()
        self._closed = False
        self._proc = None
        self._tmp = None
        self._serial = None
        self._qmp = None
        self._qmp_buf = b""
        self._reader = None
        self.exit_code = None

    # ---- start and stop ----

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _listen(self, path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.listen(1)
        s.settimeout(30)
        return s

    def _start(self):
        self._tmp = tempfile.mkdtemp(prefix="kqemu-")
        serial_path = os.path.join(self._tmp, "com1")
        qmp_path = os.path.join(self._tmp, "qmp")
        serial_l = self._listen(serial_path)
        qmp_l = self._listen(qmp_path)
        gdb_path = os.path.join(self._tmp, "gdb")
        gdb_l = self._listen(gdb_path) if self.paused else None
        kvm = self.kvm if self.kvm is not None else use_kvm()
        args = _base_args(self.machine, self.memory, self.vga)
        args += ["-accel", "kvm" if kvm else "tcg"]
        # QEMU connects to our sockets before the guest starts, so no COM1 byte is lost.
        args += ["-chardev", f"socket,id=com1,path={serial_path}", "-serial", "chardev:com1"]
        args += ["-chardev", f"socket,id=qmp,path={qmp_path}", "-mon", "chardev=qmp,mode=control"]
        args += _drive_args(self.image, self.disks, self.boot_snapshot)
        args += _nic_args(self.nic)
        if self.no_reboot:
            args.append("-no-reboot")
        if self.paused:
            args += ["-S", "-chardev", f"socket,id=gdb,path={gdb_path}", "-gdb", "chardev:gdb"]
        args += self.extra_args
        self.args = args
        self._stderr = open(os.path.join(self._tmp, "stderr"), "w+b")
        self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._stderr,
                                      stderr=self._stderr, preexec_fn=_die_with_parent)
        try:
            self._serial, _ = serial_l.accept()
            self._qmp, _ = qmp_l.accept()
            if gdb_l is not None:
                self._gdb, _ = gdb_l.accept()
                self._gdb.settimeout(30)
        except socket.timeout:
            raise RuntimeError("QEMU did not start: " + self._qemu_stderr())
        finally:
            for s in (serial_l, qmp_l, gdb_l):
                if s is not None:
                    s.close()
        self._qmp.settimeout(30)
        self._qmp_read()  # greeting
        self._qmp_command("qmp_capabilities")
        self._reader = threading.Thread(target=self._read_serial, daemon=True)
        self._reader.start()

    def _qemu_stderr(self):
        try:
            self._stderr.seek(0)
            return self._stderr.read().decode(errors="replace")
        except (OSError, ValueError):
            return ""

    def _read_serial(self):
        while True:
            try:
                data = self._serial.recv(65536)
            except OSError:
                data = b""
            with self._cond:
                if not data:
                    self._closed = True
                    self._cond.notify_all()
                    return
                self.output += data
                self._cond.notify_all()

    def close(self):
        """Stops QEMU (if still running) and saves the COM1 log."""
        if self._proc is not None:
            if self._proc.poll() is None:
                try:
                    self._qmp_command("quit")
                except (OSError, RuntimeError, ValueError):
                    pass
                try:
                    self._proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
                    self._proc.wait()
            if self.exit_code is None:
                self.exit_code = self._proc.returncode
            self._proc = None
        for s in (self._serial, self._qmp, self._gdb):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
        self._serial = self._qmp = self._gdb = None
        if self._reader is not None:
            self._reader.join(timeout=2)
            self._reader = None
        self._save_log()
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None

    def _save_log(self):
        try:
            logs = os.path.join(build_dir(), "test-logs")
            os.makedirs(logs, exist_ok=True)
            with open(os.path.join(logs, f"{self.name}.log"), "wb") as f:
                f.write(redacted(self.output))
        except OSError:
            pass

    # ---- COM1 ----

    def expect(self, pattern, timeout=30):
        """Waits for pattern (bytes, str or compiled bytes regex) on COM1.

        Returns the bytes since the previous expect up to and including the
        match; raises TimeoutError carrying the whole COM1 log.
        """
        if isinstance(pattern, str):
            pattern = pattern.encode()
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if isinstance(pattern, bytes):
                    i = self.output.find(pattern, self._pos)
                    end = i + len(pattern) if i >= 0 else -1
                else:
                    m = pattern.search(self.output, self._pos)
                    end = m.end() if m else -1
                if end >= 0:
                    got = self.output[self._pos:end]
                    self._pos = end
                    return got
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    why = "QEMU ended" if self._closed else f"{timeout}s passed"
                    raise TimeoutError(f"{self.name}: {pattern!r} not seen ({why}); COM1 log:\n"
                                       + redacted(self.output).decode(errors="replace"))
                self._cond.wait(min(left, 0.5))

    def read_for(self, seconds):
        """Everything COM1 prints during the next `seconds` (from the last expect on)."""
        deadline = time.monotonic() + seconds
        with self._cond:
            while not self._closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            got = self.output[self._pos:]
            self._pos = len(self.output)
            return got

    def send(self, data):
        """Raw bytes to COM1."""
        if isinstance(data, str):
            data = data.encode()
        self._serial.sendall(data)

    def wait_exit(self, timeout=30):
        """QEMU's exit status; with isa-debug-exit it is (value << 1) | 1."""
        try:
            self.exit_code = self._proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"{self.name}: QEMU still running after {timeout}s; COM1 log:\n"
                               + redacted(self.output).decode(errors="replace"))
        if self._reader is not None:
            self._reader.join(timeout=2)
        return self.exit_code

    def running(self):
        return self._proc is not None and self._proc.poll() is None

    # ---- QMP ----

    def _qmp_read(self):
        while b"\n" not in self._qmp_buf:
            data = self._qmp.recv(65536)
            if not data:
                raise RuntimeError("QMP connection closed")
            self._qmp_buf += data
        line, self._qmp_buf = self._qmp_buf.split(b"\n", 1)
        return json.loads(line)

    def _qmp_command(self, command, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self._qmp.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            reply = self._qmp_read()
            if "event" in reply:
                continue
            if "error" in reply:
                raise RuntimeError(f"QMP {command}: {reply['error']}")
            return reply.get("return")

    def hmp(self, command):
        """A human-monitor command (e.g. "info mem"); returns its text."""
        return self._qmp_command("human-monitor-command", **{"command-line": command})

    def send_key(self, key):
        """A PS/2 key press through QMP send-key: "ret", "a", "ctrl-c", "shift-a"..."""
        keys = [{"type": "qcode", "data": k} for k in key.split("-")]
        self._qmp_command("send-key", keys=keys)

    def screendump(self, path):
        self._qmp_command("screendump", filename=os.path.abspath(path))

    # ---- gdb stub (paused machines only) ----

    def _gdb_packet(self, payload, reply=True):
        data = payload.encode()
        self._gdb.sendall(b"$" + data + b"#" + f"{sum(data) % 256:02x}".encode())
        if not reply:
            return None
        buf = b""
        while True:
            chunk = self._gdb.recv(4096)
            if not chunk:
                raise RuntimeError("gdb stub closed")
            buf += chunk
            start = buf.find(b"$")
            end = buf.find(b"#", start + 1) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(buf) >= end + 3:
                self._gdb.sendall(b"+")
                return buf[start + 1:end].decode()

    def run_to(self, address, timeout=60):
        """Runs the paused guest until it executes `address`, and stops it there."""
        self._gdb.settimeout(timeout)
        if self._gdb_packet(f"Z1,{address:x},1") != "OK":
            raise RuntimeError("gdb stub refused the breakpoint")
        stop = self._gdb_packet("c")
        if not stop.startswith(("T", "S")):
            raise RuntimeError(f"unexpected stop reply {stop!r}")
        self._gdb_packet(f"z1,{address:x},1")

    def resume(self):
        """Lets a stopped guest run on, without the gdb stub."""
        self._gdb_packet("D")


# ---- `make run` ----

def _ensure_disk(path, size):
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.truncate(size)


def run(build, state, fresh):
    image = os.path.join(build, "kestrin.img")
    if not os.path.exists(image):
        sys.exit(f"kqemu: {image} is missing; build first")
    if fresh and os.path.isdir(state):
        shutil.rmtree(state)
    os.makedirs(state, exist_ok=True)
    root_disk = os.path.join(state, "root.img")
    data_disk = os.path.join(state, "data.img")
    _ensure_disk(root_disk, RUN_ROOT_DISK_BYTES)
    _ensure_disk(data_disk, RUN_DATA_DISK_BYTES)
    os.environ.setdefault("KEST_BUILD", os.path.abspath(build))
    kvm = use_kvm(image)
    args = _base_args("pc", "512M", "std") + ["-accel", "kvm" if kvm else "tcg"]
    # COM1 on this terminal; Ctrl-A X quits, Ctrl-C goes to the guest.
    args += ["-chardev", "stdio,id=com1,mux=on,signal=off", "-serial", "chardev:com1",
             "-mon", "chardev=com1,mode=readline"]
    args += _drive_args(image, [root_disk, data_disk], cache="writeback")
    # Tests of this harness set KEST_RUN_NO_FORWARDS: the fixed loopback ports
    # may be held by a developer's own `make run`.
    forwards = [] if os.environ.get("KEST_RUN_NO_FORWARDS") else RUN_PORT_FORWARDS
    args += _nic_args(Nic("e1000", forwards=forwards))
    qmp = os.path.join(state, "qmp.sock")
    if os.path.exists(qmp):
        os.unlink(qmp)
    args += ["-qmp", f"unix:{qmp},server=on,wait=off"]
    print(f"kqemu: booting {image} ({'KVM' if kvm else 'TCG'}); Ctrl-A X quits", flush=True)
    sys.exit(run_status(args, qmp))


def _guest_ran(qmp, proc, seen):
    """Sets seen when QEMU's monitor reports the guest running: a QEMU that
    failed to start never gets that far."""
    while proc.poll() is None and not seen.is_set():
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                c.settimeout(5)
                c.connect(qmp)
                f = c.makefile("rwb")
                f.readline()  # greeting
                for cmd in ("qmp_capabilities", "query-status"):
                    f.write(json.dumps({"execute": cmd}).encode() + b"\n")
                    f.flush()
                    while True:
                        reply = json.loads(f.readline() or b"{}")
                        if "return" in reply or "error" in reply or not reply:
                            break
                if reply.get("return", {}).get("running"):
                    seen.set()
                    return
        except (OSError, ValueError):
            pass
        time.sleep(0.2)


def run_status(args, qmp):
    """Runs QEMU as a child and gives make its status: 0 when the system
    powered itself off (its 0 on the debug-exit port makes QEMU end with 1),
    any other status as QEMU gave it. QEMU also ends with 1 when it cannot
    start, which is passed on: only a guest that ran can have powered off."""
    # The terminal is raw while QEMU runs (Ctrl-C goes to the guest); a stray
    # SIGINT must not end the harness before its child.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    proc = subprocess.Popen(args)  # args[0] is QEMU
    seen = threading.Event()
    watcher = threading.Thread(target=_guest_ran, args=(qmp, proc, seen), daemon=True)
    watcher.start()
    code = proc.wait()
    watcher.join(timeout=1)
    if os.path.exists(qmp):
        os.unlink(qmp)
    if code == 1 and seen.is_set():
        return 0
    return code


def main(argv):
    p = argparse.ArgumentParser(description="Kestrin QEMU harness")
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run", help="boot the built image with COM1 on this terminal")
    r.add_argument("--build", default="build")
    r.add_argument("--state", default=".state")
    r.add_argument("--fresh", action="store_true", help="start with new root and data disks")
    a = p.parse_args(argv)
    if a.cmd == "run":
        run(a.build, a.state, a.fresh)


if __name__ == "__main__":
    main(sys.argv[1:])
