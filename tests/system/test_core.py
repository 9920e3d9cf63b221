#!/usr/bin/python3
"""Kernel core booted in QEMU: timers, preemption, user mode and its faults,
tasks, the log ring, random bytes, keyboard input and the framebuffer console.

    test_core.py CASE

Each case boots the probe image (read-only, so cases run side by side) and
drives one probe, or boots the kernel image and reads its screen.
"""

import os
import re
import sys

from kqemu import Machine, await_probe, build_dir, root_dir

sys.path.insert(0, os.path.join(root_dir(), "tools", "fontgen"))
import psf_to_font  # noqa: E402  (Debian's console font: the glyphs the screen must show)

BANNER = ("\nKestrin \u2014 proof of concept\n"
          "microkernel + signed /bin ramdisk. tools are loaded binaries, verified before they run.\n\n").encode()
NO_APIC = ["-cpu", "qemu64,-apic"]
NO_RDRAND = ["-cpu", "qemu64"]
KILLED = re.compile(rb"\n\[killed: ([a-z ]+) at 0x([0-9a-f]+)\]\n")
WINDOW = 0x40000000


def check(cond, what, m=None):
    if not cond:
        log = m.output.decode(errors="replace") if m else ""
        raise AssertionError(f"{what}\nCOM1 log:\n{log}")


def run_probe(name, extra=(), timeout=90, tag=None, drive=None):
    """Boots the probe image, runs one probe, returns (COM1 text after start, exit status).
    The probe must end by itself with status 0: a panic or a kernel fault after
    its findings fails the case at once, whatever it printed before."""
    with Machine(image=os.path.join(build_dir(), "kestrin-probe.img"), extra_args=["-snapshot", *extra],
                 name=f"core-{tag or name}") as m:
        m.expect(BANNER + b"probe> ", timeout=90)
        m.send(name.encode() + b"\r")
        m.expect(f"probe {name}: start\n".encode(), timeout=30)
        if drive:
            drive(m)
        check(await_probe(m, name, timeout) == 0, f"probe {name} did not end with status 0", m)
        code = m.wait_exit(timeout=30)
        check(code == 1, f"probe {name}: QEMU exit status {code}, not the probe's 0", m)
        text = m.output.decode(errors="replace")
        return text[text.index(f"probe {name}: start\n"):], code, m


def log_lines(text):
    return [l[len("log: "):] for l in text.splitlines() if l.startswith("log: ")]


# ---- timers and preemption ----

def preempt(extra, want_timer):
    text, code, m = run_probe("preempt", extra, tag=f"preempt-{want_timer}")
    check(code == 1, f"probe status {code}", m)  # QEMU reports (0 << 1) | 1
    check(f"timer: {want_timer}\n" in text, "timer kind", m)
    found = re.search(r"preempted 5 times, ticks (\d+), mean (\d+) us", text)
    check(found and int(found.group(1)) >= 5, "looping program not preempted by the timer", m)
    lines = log_lines(text)
    apic = [l for l in lines if "apic:" in l]
    if want_timer == "apic":
        check(len(apic) == 1 and re.fullmatch(
            r" *\d+ apic: preemption timer = LAPIC one-shot count \(base 0x[0-9a-f]+\)", apic[0]),
            f"apic line {apic}", m)
        base = int(apic[0].rsplit("0x", 1)[1].rstrip(")"), 16)
        check(base & 0xFFFFFFFF == 0xFEE00000, f"register block {base:#x}", m)
    else:
        check(not apic, f"apic line without a local APIC: {apic}", m)
    # The frames of the ended task are back: after-reclaim equals the figure before the spawn.
    before = int(re.search(r"frames before (\d+) after (\d+)", text).group(1))
    spawn = [l for l in lines if "RES after-spawn" in l]
    reclaim = [l for l in lines if "RES after-reclaim" in l]
    check(spawn and reclaim, "resource lines missing", m)
    free = int(re.search(r"ram=(\d+) frames free", reclaim[0]).group(1))
    check(free == before, f"after-reclaim shows {free} frames, {before} before the spawn", m)
    check(int(re.search(r"ram=(\d+)", spawn[0]).group(1)) < before, "spawn took no frames", m)
    check(re.search(r"\d+ spawn task 1: process user=looper$", "\n".join(lines), re.M), "spawn line", m)
    check(any(re.fullmatch(r" *\d+ exit task 1", l) for l in lines), "exit line", m)
    # Each line starts with its sequence number in five columns, counting up from 0.
    for i, l in enumerate(lines):
        check(l.startswith(f"{i:>5} "), f"line {i}: {l!r}", m)


# ---- random bytes ----

def rand_draw(extra, tag):
    text, code, m = run_probe("rand_bytes", extra, tag=tag)
    found = re.search(r"rdrand (yes|no) fill (true|false) bytes ([0-9a-f]{64})", text)
    check(found, "rand line", m)
    return found.group(1), found.group(2), found.group(3), m


def rand_cases():
    has, ok, first, m = rand_draw([], "rand-max-1")
    check(has == "yes" and ok == "true", "-cpu max: fill must succeed", m)
    _, ok2, second, m = rand_draw([], "rand-max-2")
    check(ok2 == "true" and first != second, f"two boots drew the same bytes {first}", m)
    check(first != "0" * 64, "all-zero random bytes", m)
    has, ok, buf, m = rand_draw(NO_RDRAND, "rand-qemu64")
    check(has == "no" and ok == "false" and buf == "0" * 64, "without RDRAND: false, buffer untouched", m)


# ---- user mode ----

def user_exit():
    text, code, m = run_probe("user_exit7")
    check(text.count("inline exit 7\n") == 2 and code == 1, "inline exit code", m)


FAULTS = [("divide", "divide error", 9), ("unmapped", "bad memory access", 0), ("hlt", "protection violation", 0),
          ("in60", "protection violation", 0), ("in64", "protection violation", 0),
          ("outf4", "protection violation", 2), ("in1f0", "protection violation", 4),
          ("x87", "device not available", 0), ("mmx", "invalid opcode", 0)]


def user_faults():
    text, code, m = run_probe("user_faults")
    # outf4 would have ended QEMU with status 0x43 had the write reached the debug port.
    check(code == 1, f"QEMU status {code}", m)
    for name, message, offset in FAULTS:
        block = re.search(rf"case {name} at 0x40000000\n(.*?)case {name} exit (-?\d+)\n", text, re.S)
        check(block, f"case {name}", m)
        got = KILLED.search(block.group(1).encode())
        check(got and got.group(1).decode() == message, f"{name}: killed line {block.group(1)!r}", m)
        check(int(got.group(2), 16) == WINDOW + offset, f"{name}: address {got.group(2)}", m)
        check(block.group(2) == "139", f"{name}: exit {block.group(2)}", m)
        if name == "unmapped":
            check(block.group(1).startswith("[fault addr 0x30000000]\n[killed"), "fault address line", m)
    check("after faults: exit 7\n" in text, "the kernel did not go on after the faults", m)
    lines = log_lines(text)
    faults = [l for l in lines if "FAULT:" in l]
    check(len(faults) == len(FAULTS), f"fault log lines {faults}", m)
    check(re.search(r"FAULT: divide error at 0x40000009 \(from_user=true, task=0\)$", faults[0]), faults[0], m)
    for l in faults:
        following = lines[lines.index(l) + 1]
        check("RES at-fault:" in following, f"no at-fault line after {l!r}", m)


def user_write():
    text, code, m = run_probe("user_write")
    check("hello from ring 3\nwrite exit 0\n" in text, "write call", m)
    # 0: registers zero at entry, call 36 gave -1, and no register but RAX changed.
    check("regs exit 0\n" in text, "register convention", m)


def user_stdcall():
    text, code, m = run_probe("user_stdcall")
    check("direction flag set by the program\n" in text, "write with DF set", m)
    check("stdcall exit 5; copy: kernel copies forward\n" in text, "kernel ran with the program's DF", m)


def window():
    text, code, m = run_probe("window")
    check("second task claim: refused\nprogram window busy: another tool is running inline\n" in text,
          "second inline run not refused", m)
    check("after release: granted\nexit in task: 7\n" in text, "window not free after release", m)


# ---- tasks ----

def capture():
    text, code, m = run_probe("capture")
    found = re.search(r"child slot (\d) other slot (\d)", text)
    check(found and found.group(1) != found.group(2), "a spawn took the ended child's slot", m)
    check("child exit 3 captured 32768 pattern ok\n" in text, "capture of 40,000 bytes", m)
    check(f"after release: slot {found.group(1)}\n" in text, "released slot not reused", m)
    check("service running: true\nstop ferrow: true\nservice slot free: true, child slot free: false\n" in text,
          "stop_service ended the exec child instead of the service", m)


def full_table():
    text, code, m = run_probe("full_table")
    check("spawned 7 tasks; count 8; next spawn none\n" in text, "full table", m)


def trap_depth():
    text, code, m = run_probe("trap_depth")
    found = re.search(r"trap stack high-water (\d+) of (\d+) bytes", text)
    check(found and 0 < int(found.group(1)) < int(found.group(2)), "trap stack unused or overflowed", m)
    print(f"trap stack high-water: {found.group(1)} of {found.group(2)} bytes")


def stack_overflow():
    with Machine(image=os.path.join(build_dir(), "kestrin-probe.img"), extra_args=["-snapshot"],
                 name="core-stack-overflow") as m:
        m.expect(BANNER + b"probe> ", timeout=90)
        m.send(b"stack_overflow\r")
        task = int(re.search(rb"overflow task (\d)", m.expect(re.compile(rb"overflow task \d\n"), 30)).group(1))
        m.expect(re.compile(rf"\[stack overflow: task {task} kernel stack, guard page 0x[0-9a-f]+\]\n".encode()),
                 timeout=60)
        check(m.read_for(2) == b"" and m.running(), "kernel did not halt after the overflow", m)


# ---- keyboard ----

KEYS = [("a", 0x61), ("shift-a", 0x41), ("1", 0x31), ("shift-1", 0x21), ("ret", 0x0D), ("ctrl-c", 0x63),
        ("tab", 0x09), ("backspace", 0x08), ("esc", 0x1B), ("up", None), ("f1", None), ("spc", 0x20)]


def keys():
    def drive(m):
        m.expect(b"keys ready\n", timeout=30)
        for key, _ in KEYS:
            m.send_key(key)
            m.read_for(0.3)
        m.send_key("dot")

    text, code, m = run_probe("keys", drive=drive)
    got = [int(x, 16) for x in re.findall(r"key ([0-9a-f]{2})", text)]
    want = [b for _, b in KEYS if b is not None] + [0x2E]
    check(got == want, f"keys {[hex(g) for g in got]} want {[hex(w) for w in want]}", m)


def keys_both():
    def drive(m):
        m.expect(b"keys ready\n", timeout=30)
        m.send_key("z")
        m.send(b"x")

    text, code, m = run_probe("keys_both", drive=drive)
    got = re.findall(r"key ([0-9a-f]{2})", text)
    check(got == ["78", "7a"], f"order {got}: COM1 must come first", m)


# ---- framebuffer ----

BG = (0x10, 0x14, 0x1C)
FG = (0xD0, 0xD4, 0xDA)


def read_ppm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255"
    w, h = int(fields[1]), int(fields[2])
    pix = data[pos + 1:]
    return w, h, lambda x, y: tuple(pix[(y * w + x) * 3:(y * w + x) * 3 + 3])


def screen():
    glyphs = psf_to_font.ascii_glyphs()
    path = os.path.join(build_dir(), "test-logs", "core-screen.ppm")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with Machine(image=os.path.join(build_dir(), "kestrin.img"), vga="std", extra_args=["-snapshot"],
                 name="core-screen") as m:
        m.expect(BANNER, timeout=90)
        m.read_for(1)
        m.screendump(path)
    w, h, px = read_ppm(path)
    check(w >= 640 and h >= 400, f"screen {w}x{h}")
    # The banner starts with a line feed: "Kestrin" is on cell row 1, the em dash
    # (three bytes) draws three blank cells after "Kestrin ".
    line1 = "Kestrin \0\0\0 proof of concept"
    line2 = "microkernel + signed /bin ramdisk."
    for row, text in ((1, line1), (2, line2)):
        for col, ch in enumerate(text):
            g = glyphs[0] if ch == "\0" else glyphs[ord(ch) - 0x20]
            for y in range(16):
                for x in range(16):
                    on = g[y // 2] & (0x80 >> (x // 2))
                    got = px(col * 16 + x, row * 16 + y)
                    want = FG if on else BG
                    check(got == want, f"pixel ({col * 16 + x},{row * 16 + y}) of {ch!r}: {got} want {want}")
    check(px(w - 1, h - 1) == BG and px(0, 0) == BG, "background colour")


CASES = {
    "preempt-apic": lambda: preempt([], "apic"),
    "preempt-pit": lambda: preempt(NO_APIC, "pit"),
    "rand": rand_cases,
    "user-exit": user_exit,
    "user-faults": user_faults,
    "user-write": user_write,
    "user-stdcall": user_stdcall,
    "window": window,
    "capture": capture,
    "full-table": full_table,
    "trap-depth": trap_depth,
    "stack-overflow": stack_overflow,
    "keys": keys,
    "keys-both": keys_both,
    "screen": screen,
}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit(f"usage: test_core.py {{{','.join(CASES)}}}")
    CASES[sys.argv[1]]()
    print(f"core {sys.argv[1]}: ok")
