#!/usr/bin/python3
"""The console driven through COM1, each case one or more real boots of
kestrin.img: greeting and recovery, logins, tools and redirection, the admin
family across a reboot, services with autostart and safe boot, the diagnostic
commands and power-off.

    test_console.py CASE
"""

import contextlib
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from kqemu import Machine, build_dir, settings  # noqa: E402

BANNER = ("\nKestrin \u2014 proof of concept\n"
          "microkernel + signed /bin ramdisk. tools are loaded binaries, verified before they run.\n\n").encode()
GREETING = b"users: root alder birch\nlog in as `<user> <password>` (e.g. alder <password>).\n\n"
VERSION = "Kestrin v1.1.0 \u2014 build 183 \u00b7 https self-upgrade\n".encode()
FRESH = re.compile(
    "\n== Kestrin provisioning: a fresh /data was set up ==\n"
    "RECOVERY KEY \\(store offline \u2014 resets root if you are locked out\\):\n  "
    "([0-9a-f]{64})\nRecover any time from the login prompt with:  recover <key>\n\n".encode())
HELP = ("commands:\n"
        "  <tool> [args]              run a tool in your core namespace (or a direct grant)\n"
        "  <service> <tool> [args]    run a tool via a service (cluster) grant\n"
        "  ... > files/<name>         redirect output into your files/\n"
        "  run <file>                 execute a file of commands (shell script)\n"
        "  history                    recent commands (also \u2191/\u2193 at the prompt)\n"
        "  whoami | su <u> <pw> | logout | ps | cd <dir> | free | df | help | quit\n"
        "  (over SSH: full-screen tools like `quill` work; `ssh <box> '<cmd>'` runs one command)\n").encode()
DATA_BYTES = 64 * 1024 * 1024
ROOT_BYTES = 16 * 1024 * 1024  # smaller than the data disk: it takes the root role
SSHD_LINE = re.compile(rb"sshd: listening on :2222[^\n]*\n")
BOOT_TIMEOUT = 300  # generous: CI boots many machines at once under TCG
CMD_TIMEOUT = 120


def check(cond, what, m=None):
    if not cond:
        log = m.output.decode(errors="replace") if m is not None else ""
        raise AssertionError(f"{what}\nCOM1 log:\n{log}")


def disk(tmp, name, size):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def pw(user):
    return settings()[f"{user}_password"].encode()


class Console:
    """A booted machine with helpers for the prompt."""

    def __init__(self, m, noise=b""):
        self.m = m
        self.noise = noise  # a line a running service may print at any time

    def boot(self):
        got = self.m.expect(b"login: ", timeout=BOOT_TIMEOUT)
        # With a card the SSH service starts too; its listening line comes once
        # the console first waits for a key, so it is taken here, before any typing.
        if self.m.nic is not None and SSHD_LINE.search(self.m.output) is None:
            got += self.m.expect(SSHD_LINE, timeout=BOOT_TIMEOUT)
        return got

    def login(self, user, password=None):
        self.m.send(user.encode() + b" " + (password or pw(user)) + b"\r")
        self.m.expect(f"welcome, {user}.\n".encode(), timeout=CMD_TIMEOUT)
        return self.m.expect(f"{user}:files> ".encode(), timeout=CMD_TIMEOUT)

    def power_off(self, line=b"exit"):
        """Types exit (or quit) and checks that the machine powered off through the debug-exit port."""
        self.m.send(line + b"\r")
        self.m.expect(b"powering off.\n", timeout=CMD_TIMEOUT)
        check(self.m.wait_exit(60) == 1, "exit status of the debug-exit port (value 0)", self.m)

    def logout(self):
        self.m.send(b"logout\r")
        self.m.expect(b"login: ", timeout=CMD_TIMEOUT)

    def cmd(self, line, prompt):
        """Types a line at a prompt; returns what it printed before the next `prompt`."""
        self.m.send(line.encode() + b"\r")
        got = self.m.expect(prompt.encode() if isinstance(prompt, str) else prompt, timeout=CMD_TIMEOUT)
        if self.noise:
            got = got.replace(self.noise, b"")
        echo = line.encode() + b"\r\n"
        check(got.startswith(echo), f"echo of {line!r}: {got[:80]!r}", self.m)
        end = got.rfind(prompt.encode()) if isinstance(prompt, str) else len(got)
        return got[len(echo):end]


@contextlib.contextmanager
def logged_in(tmp, name, user, **machine):
    """A fresh data disk, kestrin.img booted and user logged in on COM1: (console, machine, prompt)."""
    data = disk(tmp, "data.img", DATA_BYTES)
    with Machine(image=os.path.join(build_dir(), "kestrin.img"), disks=[data], name=name, **machine) as m:
        c = Console(m)
        c.boot()
        c.login(user)
        yield c, m, f"{user}:files> "


# ---- cases ----

def case_boot(tmp):
    data = disk(tmp, "data.img", DATA_BYTES)
    with Machine(image=os.path.join(build_dir(), "kestrin.img"), disks=[data], name="console-boot") as m:
        c = Console(m)
        got = c.boot()
        text = m.output
        check(text.startswith(BANNER + GREETING), "banner, user list and hint", m)
        for key in ("root_password", "alder_password", "birch_password"):
            check(settings()[key].encode() not in text, f"{key} printed at boot", m)
        rest = text[len(BANNER + GREETING):]
        found = FRESH.match(rest)
        check(found, "recovery key block right after the greeting", m)
        key = found.group(1)
        check(rest[found.end():] == VERSION + b"login: ", "version line, then the login prompt", m)
        check(got.endswith(VERSION + b"login: "), "expect ends at the prompt", m)
        # Recovery with the key this boot showed, typed in upper case (the key's
        # length and digit checks are host tests of the shell).
        m.send(b"recover " + key.upper() + b"\r")
        m.expect(b"new root password: ", timeout=CMD_TIMEOUT)
        m.send(b"fresh-root-pw\r")
        got = m.expect(b"login: ", timeout=CMD_TIMEOUT)
        check(got == b"\r\nroot password reset \xe2\x80\x94 log in as root.\n" + b"login: ",
              f"reset line (nothing of the password echoed): {got!r}", m)
        c.login("root", b"fresh-root-pw")
        c.logout()
        # quit with blanks around it powers off; status 1 is the value 0 written to the debug-exit port.
        c.power_off(b"   quit ")
    saved = saved_log("console-boot")
    check(key not in saved and key.upper() not in saved and saved.count(b"<recovery key>") == 2,
          "the saved COM1 log shows the recovery key neither where it was shown nor where it was typed")
    # Second start-up: no recovery lines; the reset password still acts.
    with Machine(image=os.path.join(build_dir(), "kestrin.img"), disks=[data], name="console-boot-2") as m:
        c = Console(m)
        c.boot()
        check(m.output == BANNER + GREETING + VERSION + b"login: ", "no recovery key the second time", m)
        c.login("root", b"fresh-root-pw")
        c.power_off()


def saved_log(name):
    with open(os.path.join(build_dir(), "test-logs", f"{name}.log"), "rb") as f:
        return f.read()


def case_logins(tmp):
    data = disk(tmp, "data.img", DATA_BYTES)
    with Machine(image=os.path.join(build_dir(), "kestrin.img"), disks=[data], name="console-logins") as m:
        c = Console(m)
        c.boot()
        for user in ("root", "alder", "birch"):
            c.login(user)
            check(c.cmd("whoami", f"{user}:files> ") == f"{user}\n".encode(), f"whoami {user}", m)
            c.logout()
        check(all(pw(u) in m.output for u in ("root", "alder", "birch")), "passwords echoed on the login line", m)
        # Name alone: a hidden password prompt.
        m.send(b"alder\r")
        m.expect(b"alder\r\npassword: ", timeout=CMD_TIMEOUT)
        m.send(pw("alder") + b"\r")
        got = m.expect(b"alder:files> ", timeout=CMD_TIMEOUT)
        check(got == b"\r\nwelcome, alder.\nalder:files> ", f"hidden password: {got!r}", m)
        a = "alder:files> "
        check(c.cmd("pwd", a) == b"files\n", "pwd", m)
        check(c.cmd("cd logs", "alder:logs> ") == b"", "cd logs", m)
        check(c.cmd("pwd", "alder:logs> ") == b"logs\n", "pwd in logs", m)
        check(c.cmd("cd nowhere", "alder:logs> ") == b"cd: not a directory: nowhere\n", "cd to nothing", m)
        check(c.cmd("cd /data/birch", "alder:logs> ") == b"[DENIED] cd: only root may browse /data/<user>\n",
              "non-root /data browse", m)
        check(c.cmd("cd", a) == b"", "cd home", m)
        out = c.cmd("help", a)
        check(out.startswith(HELP + b"programs in /bin:"), f"help text: {out[:600]!r}", m)
        check(out.index(b"programs in /bin:") == 532, "the help text is 532 bytes", m)
        check(re.fullmatch(rb"programs in /bin:( [^ \n]+)+\n", out[len(HELP):]), f"/bin line {out[len(HELP):]!r}", m)
        check(b" hello" in out[len(HELP):], "hello is listed", m)
        # A password typed on the line never enters the history.
        m.send(b"su birch " + pw("birch") + b"\r")
        m.expect(b"birch:files> ", timeout=CMD_TIMEOUT)
        b = "birch:files> "
        check(c.cmd("whoami", b) == b"birch\n", "su to birch", m)
        out = c.cmd("history", b)
        want = ["whoami", "logout"] * 3 + ["pwd", "cd logs", "pwd", "cd nowhere", "cd /data/birch", "cd", "help",
                                           "su birch ***", "whoami", "history"]
        check(out.decode().splitlines() == ["  " + w for w in want], f"history: {out!r}", m)
        check(pw("birch").decode() not in out.decode(), "password in the history", m)
        # Up arrow recalls the last line (history itself), redrawn with the prompt.
        m.send(b"\x1b[A")
        m.expect(b"\r\x1b[2K" + b.encode() + b"history", timeout=CMD_TIMEOUT)
        m.send(b"\x7f" * 7 + b"whoami\r")
        m.expect(b"birch\n" + b.encode(), timeout=CMD_TIMEOUT)
        c.logout()
        # The PS/2 keyboard types at the same prompt as COM1.
        c.login("birch")
        for key in "whoami":
            m.send_key(key)
        m.send_key("ret")
        got = m.expect(b"birch:files> ", timeout=CMD_TIMEOUT)
        check(got == b"whoami\r\nbirch\nbirch:files> ", f"keyboard line: {got!r}", m)
        c.logout()
        c.power_off()
    # The session's saved log keeps none of the passwords it echoed (nor the
    # login hint's example password).
    saved = saved_log("console-logins")
    check(all(pw(u) not in saved for u in ("root", "alder", "birch")) and saved.count(b"<password>") >= 3,
          "passwords in the saved COM1 log")


def case_tools(tmp):
    with logged_in(tmp, "console-tools", "birch") as (c, m, b):
        out = c.cmd("ls", b)
        check(b"DENIED" not in out and b"unknown tool" not in out, f"ls ran: {out!r}", m)
        check(c.cmd("echo hi > files/a.txt", b) == b"", "redirected echo prints nothing", m)
        # The tools take the console's area words as well as paths relative to the
        # working directory (files here).
        check(c.cmd("cat files/a.txt", b) == b"hi\n", "cat reads it back by its area path", m)
        check(c.cmd("cat a.txt", b) == b"hi\n", "and relative to the working directory", m)
        check(c.cmd("echo again >> a.txt", b) == b"", "append relative to files", m)
        check(c.cmd("cat /files/a.txt", b) == b"hi\nagain\n", "appended", m)
        check(b"a.txt" in c.cmd("ls", b) and b"a.txt" in c.cmd("ls files", b), "ls shows the file", m)
        check(c.cmd("cp files/a.txt tmp/b.txt", b) == b"" and c.cmd("cat tmp/b.txt", b) == b"hi\nagain\n",
              "cp across areas", m)
        check(c.cmd("echo x > logs/x", b) == b"[DENIED] user-directed writes may only target files/\n",
              "redirect into logs refused", m)
        # A script written by a tool runs from the store: comments skipped, each
        # line echoed with the user, then run.
        check(c.cmd("echo # note > s.txt", b) == b"", "script line 1", m)
        check(c.cmd("echo whoami >> s.txt", b) == b"", "script line 2", m)
        check(c.cmd("run s.txt", b) == b"birch@kest> whoami\nbirch\n", "run a script", m)
        # alder holds the server_tools cluster: members run through it, others are refused.
        c.logout()
        c.login("alder")
        a = "alder:files> "
        check(c.cmd("server_tools tw-cli", a) == b"unknown tool: tw-cli\n", "a member missing from /bin", m)
        c.power_off(b"quit")


def ctrl_c(c, m, line, started, prompt):
    """Types line, waits for its first output, sends 0x03; returns seconds from the byte to the prompt."""
    m.send(line.encode() + b"\r")
    m.expect(started, timeout=CMD_TIMEOUT)
    t0 = time.monotonic()
    m.send(b"\x03")
    got = m.expect(prompt.encode(), timeout=CMD_TIMEOUT)
    took = time.monotonic() - t0
    check(got.endswith(b"^C\n" + prompt.encode()), f"{line}: ^C then the prompt: {got[-80:]!r}", m)
    return took


def case_interrupt(tmp):
    # A card (user networking, nothing forwarded) for the tools that wait in TCP calls.
    with logged_in(tmp, "console-interrupt", "alder", nic=("e1000", [])) as (c, m, a):
        times = {"loop": [], "exec spin": []}
        # A tool that makes no call at all, and one that waits for a child that
        # never ends; more runs than the table has slots, so a slot kept by an
        # ended child would show.
        for _ in range(5):
            times["loop"].append(ctrl_c(c, m, "xtest loop", b"loop: running\n", a))
        for _ in range(8):
            times["exec spin"].append(ctrl_c(c, m, "xtest exec spin", b"xtest exec spin\r\n", a))
        times["exec spin"] = times["exec spin"][:5]
        # Tools waiting for a connection (call 17) and for data that never comes
        # (call 18, no time-out reached), inline and as a child program.
        ctrl_c(c, m, "xtest net echo 7001", b"echo: listening ", a)
        ctrl_c(c, m, "xtest net park 7002 600000", b"park: listening ", a)
        ctrl_c(c, m, "xtest exec xtest net park 7003 600000", b"xtest exec xtest net park 7003 600000\r\n", a)
        out = c.cmd("xtest net listen 7001", a)
        check(out.startswith(b"listen: ") and b"-1" not in out, f"the interrupted tool's port is free: {out!r}", m)
        check(b"process" not in c.cmd("ps", a), "no program task left after Ctrl-C", m)
        out = c.cmd("xtest exec echo hi", a)
        check(out.startswith(b"exec: code=0 len=3 "), f"a child still starts after 8 ended ones: {out!r}", m)
        # A byte typed while the tool computes (ticks read COM1 meanwhile) still
        # reaches it, and a Ctrl-C at its read for input ends it there: a tool
        # drawing a fake login prompt gives the console back.
        m.send(b"xtest key 100000000\r")
        m.expect(b"key: ready\n", timeout=CMD_TIMEOUT)
        m.send(b"z")
        got = m.expect(a.encode(), timeout=CMD_TIMEOUT)
        check(got.endswith(b"key: 7a\n" + a.encode()), f"typed byte reached the tool: {got!r}", m)
        ctrl_c(c, m, "xtest key 0", b"key: ready\n", a)
        check(c.cmd("whoami", a) == b"alder\n", "the same session after Ctrl-C", m)
        for k, v in times.items():
            print(f"ctrl-c to prompt, {k}: median {statistics.median(v) * 1000:.0f} ms of {len(v)} runs (TCG)")
        c.power_off()


def case_redirect(tmp):
    with logged_in(tmp, "console-redirect", "alder") as (c, m, a):
        check(c.cmd("echo alder's own > x", a) == b"", "alder writes x", m)
        c.logout()
        c.login("birch")
        b = "birch:files> "
        long_name = "n" * 49
        table = [
            # Another owner's files, named by a user who is not root: refused, nothing written anywhere.
            ("echo x > /data/alder/files/x", b"[DENIED] user-directed writes may only target your own files/\n"),
            ("echo x >> /data/alder/files/x", b"[DENIED] user-directed writes may only target your own files/\n"),
            # A target no later line could name.
            ("echo hi > a > b", b"[DENIED] a redirection target is one name\n"),
            ("echo hi >> a>b", b"[DENIED] a redirection target is one name\n"),
            # Output that did not reach its file is reported once, with the target as typed.
            ("echo hi > nodir/f", b"echo: output not written to nodir/f\n"),
            ("echo hi >> nodir/f", b"echo: output not written to nodir/f\n"),
            (f"echo hi > {long_name}", f"echo: output not written to {long_name}\n".encode()),
            # What still works: one's own files, by any path that names them.
            ("echo mine > /data/birch/files/y", b""),
            ("echo more >> y", b""),
        ]
        for line, want in table:
            got = c.cmd(line, b)
            check(got == want, f"{line!r}: {got!r}, want {want!r}", m)
        listing = c.cmd("ls", b)
        check(b"x" not in listing.split(b"\n") and b"a > b" not in listing and b"a" not in listing.split(b"\n"),
              f"no file written by a refused line: {listing!r}", m)
        check(c.cmd("cat y", b) == b"mine\nmore\n", "birch's own file", m)
        c.logout()
        c.login("alder")
        check(c.cmd("cat x", a) == b"alder's own\n", "alder's x untouched", m)
        c.power_off()


def case_mends(tmp):
    with logged_in(tmp, "console-mends", "alder") as (c, m, a):
        d48, d30 = "d" * 48, "d" * 30
        for line in (f"mkdir {d48}", f"mkdir {d48}/{d48}", f"mkdir {d48}/{d48}/{d48}", f"mkdir {d48}/{d48}/{d30}",
                     "echo alder's > x"):
            check(c.cmd(line, a) == b"", f"setup {line!r}", m)
        c.logout()
        c.login("root")
        r = "root:files> "
        check(c.cmd("echo root's > x", r) == b"", "root's own x", m)
        table = [
            # A working directory past 128 bytes is refused, never cut to a neighbour's.
            (f"cd /data/alder/files/{d48}/{d48}/{d48}", f"cd: path too long: /data/alder/files/{d48}/{d48}/{d48}\n"),
            ("pwd", "files\n"),
            # Names that other rules give a meaning.
            ("admin user create * pw", "admin: invalid name '*': reserved\n"),
            ("admin user create . pw", "admin: invalid name '.': reserved\n"),
            ("admin user create .. pw", "admin: invalid name '..': reserved\n"),
            ("admin user create a:b pw", "admin: invalid name 'a:b': contains ':'\n"),
            ("admin user create a\\b pw", "admin: invalid name 'a\\b': contains '\\'\n"),
            ("admin service create *", "admin: invalid name '*': reserved\n"),
            ("admin service create s:x", "admin: invalid name 's:x': contains ':'\n"),
        ]
        for line, want in table:
            got = c.cmd(line, r)
            check(got == want.encode(), f"{line!r}: {got!r}", m)
        # Root's mv in alder's directory renames alder's file, as cat and rm act on alder's.
        m.send(b"cd /data/alder\r")
        ra = m.expect(re.compile(rb"root:[^\n]*> $"), timeout=CMD_TIMEOUT)
        ra = ra[ra.rfind(b"root:"):].decode()
        check(c.cmd("mv x y", ra) == b"", "mv in alder's directory", m)
        check(c.cmd("cat y", ra) == b"alder's\n", "alder's x is now y", m)
        check(c.cmd(f"cd {d48}/{d48}/{d48}", ra) == f"cd: path too long: {d48}/{d48}/{d48}\n".encode(),
              "relative cd past 128 bytes", m)
        c.cmd("cd /", r)
        check(c.cmd("cat x", r) == b"root's\n" and b"y" not in c.cmd("ls", r).split(b"\n"), "root's x untouched", m)
        c.logout()
        c.login("alder")
        check(c.cmd(f"cd {d48}/{d48}/{d48}", a) == f"cd: path too long: {d48}/{d48}/{d48}\n".encode(), "alder's cd", m)
        check(c.cmd("pwd", a) == b"files\n", "working directory kept", m)
        check(c.cmd("echo secret > f", a) == b"" and c.cmd("cat f", a) == b"secret\n", "f where pwd says", m)
        check(b"f" not in c.cmd(f"ls {d48}/{d48}/{d30}", a).split(b"\n"), "nothing in the neighbour", m)
        c.power_off()


def case_names(tmp):
    """Names holding control bytes are listed as \\xNN, never sent to the terminal, never completed."""
    with logged_in(tmp, "console-names", "alder") as (c, m, a):
        # No line can type such a name, so a program makes them (the path in hex).
        for kind, name in (("file", b"a\nfake"), ("file", b"\x1b[2Jx"), ("dir", b"esc\x1b[31m\x7f")):
            check(c.cmd(f"xtest make {kind} 0 {name.hex()}", a) == b"make: 0\n", f"make {name!r}", m)
        want = b"a\\x0afake\n\\x1b[2Jx\nesc\\x1b[31m\\x7f/\n"
        got = c.cmd("ls", a)
        check(got == want, f"ls shows the names escaped: {got!r}", m)
        check(c.cmd("xtest list 0 ", a) == want, "call 2 gives the same listing", m)
        # Tab has nothing to offer: the only names beginning with a or e hold control bytes.
        for typed in ("cat a", "ls e"):
            m.send(typed.encode() + b"\t\r")
            got = m.expect(a.encode(), timeout=CMD_TIMEOUT)
            check(got.startswith(typed.encode() + b"\r\n"), f"Tab after {typed!r} completed nothing: {got!r}", m)
        check(b"\x1b" not in m.output.split(b"alder:files> ", 1)[1], "no ESC byte reached COM1", m)
        c.power_off()


def case_admin(tmp):
    data = disk(tmp, "data.img", DATA_BYTES)
    image = os.path.join(build_dir(), "kestrin.img")
    r = "root:files> "
    with Machine(image=image, disks=[data], no_reboot=False, name="console-admin") as m:
        c = Console(m)
        c.boot()
        c.login("root")
        # The admin family's argument errors are host tests of the shell; here what
        # the disk keeps across a reboot.
        out = c.cmd("admin user create carol carol-pass-1", r)
        check(out == b"created user 'carol'. Grant tools, e.g.: admin grant carol core cluster\n"
                     b"(new users become active after a reboot)\n", f"created: {out!r}", m)
        check(c.cmd("admin user create carol other", r) == b"admin: user 'carol' already exists\n",
              "second create in the same run refused", m)
        check(c.cmd("admin grant carol core cluster", r) == b"granted 'core' to 'carol' (active after reboot)\n",
              "grant", m)
        # Root changes alder's password: it acts at once.
        m.send(b"passwd alder\r")
        m.expect(b"new password: ", timeout=CMD_TIMEOUT)
        m.send(b"alder-new-pw\r")
        m.expect(b"retype new password: ", timeout=CMD_TIMEOUT)
        m.send(b"alder-new-pw\r")
        got = m.expect(r.encode(), timeout=CMD_TIMEOUT)
        check(got == b"\r\npasswd: updated password for alder\n" + r.encode(), f"passwd: {got!r}", m)
        c.logout()
        c.login("alder", b"alder-new-pw")
        c.logout()
        m.send(b"carol carol-pass-1\r")
        got = m.expect(b"login: ", timeout=300)
        check(b"login incorrect\n" in got, "carol is not active before the reboot", m)
        c.login("root")
        m.send(b"admin reboot\r")
        m.expect(b"rebooting.\n", timeout=CMD_TIMEOUT)
        # The machine resets and starts again.
        m.expect(BANNER, timeout=BOOT_TIMEOUT)
        c.boot()
        c.login("carol", b"carol-pass-1")
        out = c.cmd("hello", "carol:files> ")
        check(out == b"hello from kestrin\n", f"carol runs a core tool: {out!r}", m)
        c.logout()
        c.login("alder", b"alder-new-pw")
        c.power_off()


def enab_record(root):
    with open(root, "rb") as f:
        f.seek(513 * 512)
        return f.read(512)


def case_services(tmp):
    data = disk(tmp, "data.img", DATA_BYTES)
    root = disk(tmp, "root.img", ROOT_BYTES)
    image = os.path.join(build_dir(), "kestrin.img")
    r = "root:files> "
    with Machine(image=image, disks=[root, data], no_reboot=False, name="console-services") as m:
        c = Console(m, noise=b"spin: running\n")
        c.boot()
        c.login("root")
        check(c.cmd("admin service start spin", r) == b"admin: 'spin' is not a service (create it first)\n",
              "start before create", m)
        check(c.cmd("admin service start orrin", r) == b"admin: could not start orrin (no network card)\n",
              "orrin without a network card", m)
        check(c.cmd("admin service stop orrin", r) == b"admin: orrin is not running\n", "orrin stop", m)
        check(c.cmd("admin service logs spin", r) ==
              b"admin: 'spin' has no store (kernel-hosted like orrin? use `syslog`; or create it)\n", "logs", m)
        check(c.cmd("admin upgrade", r) == "admin: no network \u2014 cannot check or pull an image\n".encode(),
              "upgrade without a network card", m)
        out = c.cmd("admin service create spin", r)
        check(out == b"created service 'spin': no login, may run only the 'spin' binary, home at services/spin/ "
                     b"(active after reboot)\n", f"create: {out!r}", m)
        check(c.cmd("admin service create spin", r) == b"admin: 'spin' already exists\n", "twice", m)
        m.send(b"admin reboot\r")
        m.expect(b"rebooting.\n", timeout=CMD_TIMEOUT)
        m.expect(BANNER, timeout=BOOT_TIMEOUT)
        c.boot()
        c.login("root")
        out = c.cmd("admin service start spin", r)
        check(re.fullmatch(rb"started service 'spin' as a background process \(task (\d)\); will auto-start on boot\n"
                           rb"", out), f"start: {out!r}", m)
        rec = enab_record(root)
        check(rec[:4] == b"ENAB" and rec[4] == 1 and rec[8:24] == b"spin" + bytes(12) and rec[24:] == bytes(488),
              f"record on the root disk: {rec[:40].hex()}", m)
        check(c.cmd("admin service start spin", r).startswith(b"admin: 'spin' is already running\n"), "twice", m)
        check(c.cmd("admin service logs spin", r) == b"(no logs yet for 'spin')\n", "no logs yet", m)
        check(c.cmd("admin service logs spin x.log", r) == b"admin: no log 'x.log' for 'spin'\n", "no such log", m)
        out = c.cmd("admin service list", r)
        check(out.replace(b"spin: running\n", b"") ==
              b"services (root-managed daemons):\n"
              b"  orrin      stopped   [kernel-hosted, SSH :2222]\n"
              b"  ferrow     not created\n  delver     not created\n  tallow     not created\n"
              b"  spin       running\n", f"list: {out!r}", m)
        out = c.cmd("ps", r)
        check(re.search(rb"\n\d     (ready|run  )  process   spin\n", out), f"ps shows spin: {out!r}", m)
        out = c.cmd("admin service restart spin", r).replace(b"spin: running\n", b"")
        check(re.fullmatch(rb"stopping service 'spin'\nstarted service 'spin' as a background process \(task \d\); "
                           rb"will auto-start on boot\n", out), f"restart ends running: {out!r}", m)
        m.send(b"admin reboot\r")
        m.expect(b"rebooting.\n", timeout=CMD_TIMEOUT)
        m.expect(BANNER, timeout=BOOT_TIMEOUT)
        got = c.boot()
        check(b"autostart: launching enabled services \xe2\x80\x94 press any key within ~2s for safe boot...\n"
              b"autostart: started 'spin'\n" in got, f"autostart: {got!r}", m)
        c.login("root")
        out = c.cmd("ps", r)
        check(re.search(rb"process   spin\n", out), f"spin after autostart: {out!r}", m)
        m.send(b"admin reboot\r")
        m.expect(b"rebooting.\n", timeout=CMD_TIMEOUT)
        # The key goes out as soon as the banner is seen: it waits in the UART until
        # the window's first poll, so a loaded host cannot make it late.
        m.expect(BANNER, timeout=BOOT_TIMEOUT)
        m.send(b"x")
        m.expect(b"press any key within ~2s for safe boot...\n", timeout=BOOT_TIMEOUT)
        got = c.boot()
        check(got.startswith(b"autostart: safe boot \xe2\x80\x94 services NOT started\n") and
              b"started 'spin'" not in got, f"safe boot: {got!r}", m)
        c.login("root")
        out = c.cmd("ps", r)
        check(b"spin" not in out, f"nothing started: {out!r}", m)
        check(enab_record(root)[:9] == b"ENAB\x01\x00\x00\x00s", "safe boot keeps the record", m)
        out = c.cmd("admin service stop spin", r)
        check(out == b"admin: service 'spin' is not running\n", f"stop when not running: {out!r}", m)
        c.power_off()


def case_diag(tmp):
    data = disk(tmp, "data.img", DATA_BYTES)
    image = os.path.join(build_dir(), "kestrin.img")
    r = "root:files> "
    with Machine(image=image, disks=[data], name="console-diag") as m:
        c = Console(m)
        c.boot()
        c.login("root")
        out = c.cmd("free", r)
        check(re.fullmatch(rb"RAM: (\d+) MiB usable; 10 MiB reserved \(program window \+ user stack\)\n", out)
              and 400 < int(re.match(rb"RAM: (\d+)", out).group(1)) < 512, f"free: {out!r}", m)
        check(c.cmd("df", r) == b"/data: persistent (ATA (IDE), write-through, encrypted)\n", "df", m)
        out = c.cmd("disk", r)
        want = ("disk: ATA (IDE) \u2014 dedicated /data disk (whole volume), 512 B sectors\n"
                "  physical size: 131072 sectors (~0.0 GiB) \u2014 but /data uses only the small fixed layout\n"
                "  below; the rest is unused for now (growing /data to fill the disk is a later vfs change).\n"
                "  /data (encrypted, write-through) begins at LBA 0; offsets below are +that:\n"
                "    +     0            superblock (magic KDSK + fingerprint)\n"
                "    +     1..6673      per-user stores (16 users x 417 sectors, 213360 B each)\n"
                "    +  8320+           signed /bin overlay (KOVL)\n").encode()
        check(out == want, f"disk: {out!r}", m)
        out = c.cmd("mount", r)
        check(re.fullmatch(rb"/data   ATA \(IDE\) @ IDE [a-z]+ [a-z]+   dedicated disk, ~0\.0 GiB, encrypted, "
                           rb"write-through\n/mnt    baked volume    read-only\n"
                           rb"/bin    ramdisk\+overlay read-only \(signed\)\n", out), f"mount: {out!r}", m)
        out = c.cmd("ps", r)
        check(re.fullmatch(rb"TASK  STATE  KIND      USER\n0     run    console   -\n\n"
                           rb"resources: \d+ RAM frames free, sockets 0/32, timer \d+ ticks\n", out), f"ps: {out!r}", m)
        out = c.cmd("ports", r)
        check(out == b"PROTO  LOCAL   STATE       PEER                 TASK\n(no active sockets)\n", "ports", m)
        out = c.cmd("syslog", r)
        lines = out.decode().splitlines()
        check(lines and all(re.fullmatch(r"[ \d]{5} .*", ln) and len(ln.encode()) <= 92 for ln in lines),
              f"syslog: {lines}", m)
        seqs = [int(ln[:5]) for ln in lines]
        check(seqs == sorted(seqs), "oldest first", m)
        c.power_off()
    # A boot disk too small for the fallback volume and no data disk: RAM only.
    small = os.path.join(tmp, "small.img")
    shutil.copyfile(image, small)
    with open(small, "r+b") as f:
        f.truncate(32 * 1024 * 1024)
    with Machine(image=small, name="console-diag-ram") as m:
        c = Console(m)
        c.boot()
        c.login("alder")
        a = "alder:files> "
        check(c.cmd("df", a) == b"/data: RAM only (no disk attached)\n", "df without a disk", m)
        out = c.cmd("mount", a)
        check(out.startswith("/data   RAM only   NO disk detected \u2014 NOT persistent\n".encode()), f"{out!r}", m)
        out = c.cmd("disk", a)
        check(out.endswith("  (!) no disk found \u2014 /data is RAM only. Check the storage controller "
                           "(IDE master / AHCI).\n".encode()), f"disk: {out!r}", m)
        c.power_off()


def probe(name, tag):
    """Boots the probe image, runs one console probe; returns (exit status, its COM1 text)."""
    with Machine(image=os.path.join(build_dir(), "kestrin-probe.img"), name=f"console-{tag}") as m:
        m.expect(BANNER + b"probe> ", timeout=BOOT_TIMEOUT)
        m.send(name.encode() + b"\r")
        m.expect(f"probe {name}: start\n".encode(), timeout=CMD_TIMEOUT)
        code = m.wait_exit(timeout=120)
        text = m.output[m.output.index(f"probe {name}: start\n".encode()):]
        return code, text, m


def case_session_input(tmp):
    # A session task's hidden prompt reads its own channel (typed: "se cret", DEL, "t"),
    # not COM1, where nothing is typed; its exit ends the session, not the machine.
    code, text, m = probe("console_session_input", "session-input")
    check(code == 1, f"probe status {code}", m)
    check(text == b"probe console_session_input: start\npassword: \r\nsession line: se cret\n"
                  b"exit ended the session: yes\nconsole task session: none\nmachine still running\n"
                  b"probe console_session_input: end 0\n", f"probe text {text!r}", m)


def case_triple_fault(tmp):
    # The reset of last resort: under -no-reboot a reset ends QEMU with status 0,
    # with nothing after the probe's line (no fault handler ran).
    code, text, m = probe("console_triple_fault", "triple-fault")
    check(code == 0, f"QEMU status {code} (a reset ends it with 0)", m)
    check(text == b"probe console_triple_fault: start\nresetting by triple fault\n", f"after reset {text!r}", m)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    if len(argv) != 2 or argv[1] not in CASES:
        print(__doc__, "cases:", " ".join(CASES))
        return 2
    tmp = tempfile.mkdtemp(prefix="kest-console-")
    try:
        CASES[argv[1]](tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"console {argv[1]}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
