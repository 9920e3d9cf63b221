#!/usr/bin/python3
"""Verified programs booted in QEMU: /bin tools run through program::exec
(the probe kernel's command-line hook, until the console exists), their
system calls, exec of a child, the sys files, and the overlay archive.

    test_programs_exec.py CASE

The expected texts are worked out here, independently of the kernel: the
child's output digest from the alphabet stream, the archives by a reader and
writer of the KEDK format written in this file.
"""

import contextlib
import os
import re
import struct
import subprocess
import sys
import tempfile

from kqemu import Machine, build_dir

PROMPT = b"programs> "


def check(cond, what, text=""):
    if not cond:
        raise AssertionError(f"{what}\nCOM1 log:\n{text}")


def fnv1a(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def alphabet(n):
    return bytes(ord("a") + i % 26 for i in range(n))


class Session:
    def __init__(self, m):
        self.m = m

    def run(self, line, feed=None, timeout=120):
        """Sends one command line; returns what it printed before the next prompt."""
        self.m.send(line.encode() + b"\r")
        if feed is not None:
            self.m.expect(b"r.\n", timeout=timeout)  # the first write of the register check
            self.m.send(feed)
        out = self.m.expect(PROMPT, timeout=timeout)
        return out[:-len(PROMPT)].decode(errors="replace")


@contextlib.contextmanager
def booted(name, disks=()):
    """The probe kernel at its programs prompt; the block's commands, then `end`
    and the probe's exit status. QEMU stops when the block ends, however it ends."""
    with Machine(image=os.path.join(build_dir(), "kestrin-probe.img"), disks=list(disks),
                 name=f"programs-{name}") as m:
        m.expect(b"probe> ", timeout=180)
        m.send(b"programs\r")
        m.expect(PROMPT, timeout=60)
        yield Session(m)
        m.send(b"end\r")
        code = m.wait_exit(timeout=60)
        check(code == 1, f"probe exit status {code}", m.output.decode(errors="replace"))


def ok(out):
    return re.search(r"exec: ok \d+ us\n$", out) is not None


# ---- cases ----

def case_calls():
    """Registers, pointers, start record, identity and faults of one program."""
    with booted("calls") as s:
        out = s.run("alder hello")
        check(out.startswith("hello from kestrin\n") and ok(out), "hello", out)
        out = s.run("alder xtest start")
        check("start: version=2 args_ptr=0x40200000 args_len=5 seen_len=5 seen_ptr=0x40200000\n" in out,
              "start record", out)
        out = s.run("alder xtest user")
        check("user: alder\n" in out, "identity name", out)
        out = s.run("alder xtest regs", feed=b"k")
        check("regs: 38 calls, 0 wrong\n" in out and ok(out), "register check", out)
        out = s.run("alder xtest ptrs")
        found = re.search(r"ptrs: (\d+) calls, 0 wrong\n", out)
        check(found and int(found.group(1)) > 200 and "gave" not in out, "pointer table", out)
        for kind, message in [("kread", "bad memory access"), ("kwrite", "bad memory access"),
                              ("null", "bad memory access"), ("ud", "invalid opcode"),
                              ("hlt", "protection violation"), ("io", "protection violation")]:
            out = s.run(f"alder xtest fault {kind}")
            check(re.search(rf"\n\[killed: {message} at 0x4000[0-9a-f]+\]\n", out) and ok(out)
                  and "still running" not in out, f"fault {kind}", out)
        out = s.run("alder xtest exit 7")
        check(ok(out), "the window is usable after the faults", out)
        out = s.run("alder nosuch")
        check(out == "exec: error 5\n", "unknown tool", out)


def case_exec():
    """Exec of children: output capture, exit codes, argument limit."""
    with booted("exec") as s:
        out = s.run("alder xtest exec xtest print 40000 3")
        want = f"exec: code=3 len=32768 digest={fnv1a(alphabet(32768)):#x} raw={32768 + (3 << 32):#x}\n"
        check(want in out, "40,000 bytes and exit 3", out)
        check("abcdefghij" not in out, "a child's output reached the console", out)
        out = s.run("alder xtest exec xtest print 2 1")
        check(f"raw={2 + (1 << 32):#x}\n" in out, "exit 1 with two bytes", out)
        out = s.run("alder xtest exec xtest exit -1")
        check(f"code=255 len=0 digest={fnv1a(b''):#x} raw={255 << 32:#x}\n" in out, "exit -1", out)
        out = s.run("alder xtest exec xtest fault ud")
        check(f"code=139 len=0 digest={fnv1a(b''):#x} raw={139 << 32:#x}\n" in out, "fault in the child", out)
        check("[killed: invalid opcode" in out, "kill line", out)
        out = s.run("alder xtest bigargs xtest 2000")
        check("bigargs: child said args: 1024\n" in out, "arguments cut at 1,024", out)
        out = s.run("alder xtest exec nosuch")
        check("exec: -1\n" in out, "exec of a missing tool", out)
        out = s.run("alder xtest exec xtest user")
        check(f"code=0 len=12 digest={fnv1a(b'user: alder' + bytes([10])):#x}" in out,
              "the child acts as its parent's identity", out)
        out = s.run("task alder xtest exit 9")
        check("task: ended 9\n" in out, "program task", out)


def case_files():
    """The sys files and the areas of two users."""
    with booted("files") as s:
        out = s.run("root xtest read 6 sys/version")
        check(out.startswith("Kestrin v1.1.0 \u2014 build 183\n"), "sys/version for root", out)
        out = s.run("root xtest read 6 sys/users")
        check(out.startswith("identities:\n  root         login\n"), "sys/users for root", out)
        for f in ["version", "disk", "users", "services", "recovery"]:
            out = s.run(f"alder xtest read 6 sys/{f}")
            check(out.startswith("read: -1\n"), f"sys/{f} refused to alder", out)
        out = s.run("alder xtest list 6 sys")
        check(out.startswith("version\ndisk\nservices\nusers\nrecovery\n"), "sys listing", out)
        out = s.run("alder xtest list 6 ")
        check(out.startswith("data/\nmnt/\nroot/\nsys/\n"), "root view top", out)
        out = s.run("alder echo secret words > notes.txt")
        check(ok(out) and "secret" not in out, "redirected echo", out)
        out = s.run("alder cat notes.txt")
        check(out.startswith("secret words\n"), "alder reads her file", out)
        for line in ["birch cat notes.txt", "birch xtest read 0 notes.txt", "birch xtest read 3 notes.txt",
                     "birch xtest read 3 ../notes.txt", "birch xtest read 6 data/alder/notes.txt",
                     "birch xtest read 5 alder/notes.txt", "birch xtest read 1 ../files/notes.txt",
                     "birch xtest read 4 notes.txt"]:
            out = s.run(line)
            check("secret" not in out, f"birch read alder's file: {line}", out)
        out = s.run("root xtest read 6 data/alder/notes.txt")
        check(out.startswith("secret words\n"), "root reads alder's file through the root view", out)


def case_resources():
    """Published resources through calls 8, 9 and 11: alder shares with birch;
    root, outside the audience, gets -1; a republish moves the audience."""
    with booted("resources") as s:
        for line in ["alder echo shared words > note.txt", "alder echo private words > secret.txt",
                     "alder mkdir pub", "alder echo inside > pub/in.txt", "root echo for all > all.txt"]:
            check(ok(s.run(line)), line)

        def run(line):
            out = s.run(line)
            check(ok(out), f"{line}: the program ran", out)
            return out[:out.rfind("exec: ok ")]

        note, inside = "shared words\n", "inside\n"
        cases = [
            # Publishing: only what exists in the caller's files area, to a known
            # identity; everyone only for root.
            ("alder xtest publish 0 note.txt birch", "publish: 0\n"),
            ("alder xtest publish 0 missing.txt birch", "publish: -1\n"),
            ("alder xtest publish 0 note.txt nosuch", "publish: -1\n"),
            ("alder xtest publish 0 note.txt *", "publish: -1\n"),
            ("alder xtest publish 1 note.txt birch", "publish: -1\n"),
            ("alder xtest publish 4 note.txt birch", "publish: -1\n"),
            # The audience reads it, the owner too; a third user does not.
            ("birch xtest fetch alder:note.txt", f"fetch: {len(note)}\n{note}"),
            ("alder xtest fetch alder:note.txt", f"fetch: {len(note)}\n{note}"),
            ("root xtest fetch alder:note.txt", "fetch: -1\n"),
            ("birch xtest fetch alder:secret.txt", "fetch: -1\n"),
            ("birch xtest fetch alder", "fetch: -1\n"),
            ("birch xtest fetch nosuch:note.txt", "fetch: -1\n"),
            ("birch xtest pubs alder", "pubs: 9\nnote.txt\n"),
            ("root xtest pubs alder", "pubs: 0\n"),
            # A directory covers what is below it, never a way back out.
            ("alder xtest publish 0 pub birch", "publish: 0\n"),
            ("birch xtest fetch alder:pub/in.txt", f"fetch: {len(inside)}\n{inside}"),
            ("birch xtest fetch alder:pub/../secret.txt", "fetch: -1\n"),
            ("root xtest fetch alder:pub/in.txt", "fetch: -1\n"),
            ("birch xtest pubs alder", "pubs: 14\nnote.txt\npub/\n"),
            ("birch xtest pubs alder:pub", "pubs: 7\nin.txt\n"),
            ("root xtest pubs alder:pub", "pubs: 0\n"),
            # Publishing the name again replaces its audience.
            ("alder xtest publish 0 note.txt root", "publish: 0\n"),
            ("root xtest fetch alder:note.txt", f"fetch: {len(note)}\n{note}"),
            ("birch xtest fetch alder:note.txt", "fetch: -1\n"),
            # Root shares with everyone.
            ("root xtest publish 0 all.txt *", "publish: 0\n"),
            ("birch xtest fetch root:all.txt", "fetch: 8\nfor all\n"),
            ("alder xtest fetch root:all.txt", "fetch: 8\nfor all\n"),
            ("alder xtest pubs root", "pubs: 8\nall.txt\n"),
        ]
        for line, want in cases:
            got = run(line)
            check(got == want, f"{line}: wanted {want!r}, got {got!r}", got)


# ---- the overlay ----

def kedk_entries(data):
    """Reads a KEDK archive: [(name, manifest, image)]."""
    assert data[:4] == b"KEDK"
    (n,) = struct.unpack_from("<I", data, 4)
    p, out = 8, []
    for _ in range(n):
        (ln,) = struct.unpack_from("<H", data, p)
        name = data[p + 2:p + 2 + ln]
        p += 2 + ln
        (lm,) = struct.unpack_from("<I", data, p)
        man = data[p + 4:p + 4 + lm]
        p += 4 + lm
        (le,) = struct.unpack_from("<I", data, p)
        img = data[p + 4:p + 4 + le]
        p += 4 + le
        out.append((name, man, img))
    return out


def kedk(entries):
    out = b"KEDK" + struct.pack("<I", len(entries))
    for name, man, img in entries:
        out += struct.pack("<H", len(name)) + name + struct.pack("<I", len(man)) + man + struct.pack("<I", len(img)) + img
    return out


def authority():
    return os.path.join(build_dir(), "tools", "authority", "kest-authority")


def case_overlay():
    ram = dict((n, (mn, im)) for n, mn, im in kedk_entries(open(os.path.join(build_dir(), "bin.kedk"), "rb").read()))
    with tempfile.TemporaryDirectory() as tmp:
        signed = os.path.join(tmp, "signed.kedk")
        hello = os.path.join(build_dir(), "bin", "hello")
        xtest = os.path.join(build_dir(), "bin", "xtest")
        subprocess.run([authority(), "pack-bin", signed, f"ovonly={xtest}", f"hello={xtest}", f"tampered={hello}",
                        "--settings", os.environ.get("KEST_SETTINGS", os.path.join(os.environ["KEST_ROOT"],
                                                                                   "build-settings.conf"))],
                       check=True)
        entries = kedk_entries(open(signed, "rb").read())
        name, man, img = entries[2]
        img = bytearray(img)
        img[len(img) // 2] ^= 1  # one byte of the image changed after signing
        entries[2] = (name, man, bytes(img))
        # hello's authority-signed manifest and image placed under another name.
        entries.append((b"renamed", ram[b"hello"][0], ram[b"hello"][1]))
        archive = os.path.join(tmp, "overlay.kedk")
        open(archive, "wb").write(kedk(entries))
        disk = os.path.join(tmp, "data.img")
        with open(disk, "wb") as f:
            f.truncate(20000 * 512)
        subprocess.run([authority(), "overlay", disk, archive], check=True)
        raw = open(disk, "rb").read()
        check(raw[0x2080 * 512:0x2080 * 512 + 4] == b"KOVL", "overlay header")
        check(struct.unpack_from("<I", raw, 0x2080 * 512 + 8)[0] == len(kedk(entries)), "overlay length")
        with booted("overlay", disks=[disk]) as s:
            out = s.run("alder ovonly user")
            check("user: alder\n" in out and ok(out), "overlay-only tool runs", out)
            out = s.run("alder hello")
            check(out.startswith("hello from kestrin\n"), "a tool in both archives runs the ramdisk's", out)
            out = s.run("alder tampered")
            check(out == "exec: refused: image does not match signed hash\n", "tampered overlay image", out)
            out = s.run("alder renamed")
            check(out == "exec: refused: signature does not match manifest\n", "a manifest under another name", out)
            out = s.run("alder xtest exec ovonly user")
            check(f"code=0 len=12 digest={fnv1a(b'user: alder' + bytes([10])):#x}" in out, "exec reaches the overlay",
                  out)
            out = s.run("alder xtest exec renamed")
            check("exec: -1\n" in out, "exec refuses a manifest under another name", out)


CASES = {"calls": case_calls, "exec": case_exec, "files": case_files, "resources": case_resources,
         "overlay": case_overlay}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
    print(f"programs {sys.argv[1]}: ok")
