#!/usr/bin/python3
"""Kernel start-up, panic and fault paths, booted in QEMU.

    test_kernel.py CASE

Each case is one boot: a kernel fault halts the machine. Addresses the kernel
prints are checked against the kernel ELF's own symbol table (binutils nm).
"""

import contextlib
import os
import re
import subprocess
import sys

from kqemu import Machine, build_dir

BANNER = ("\nKestrin \u2014 proof of concept\n"
          "microkernel + signed /bin ramdisk. tools are loaded binaries, verified before they run.\n\n").encode()
QUIET_SECONDS = 3  # a halted kernel prints nothing more in this long

USER_WINDOW = (0x40000000, 0x40A10000)
LOW_HALF_END = 0x8000000000  # level-4 entry 0


def image(name):
    return os.path.join(build_dir(), name)


def elf(name):
    return os.path.join(build_dir(), "kernel", name)


def symbol_ranges(elf_path, pattern):
    """(start, end) of every function whose name matches pattern (clones included)."""
    out = subprocess.run(["nm", "-S", "-C", elf_path], check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2] in "tTwW" and re.search(pattern, parts[3]):
            start, size = int(parts[0], 16), int(parts[1], 16)
            found.append((start, start + size))
    if not found:
        raise AssertionError(f"no symbol matches {pattern!r}")
    return found


def inside(addr, ranges):
    return any(lo <= addr < hi for lo, hi in ranges)


def check(cond, what, m=None):
    if not cond:
        log = m.output.decode(errors="replace") if m else ""
        raise AssertionError(f"{what}\nCOM1 log:\n{log}")


def assert_halted(m):
    """Nothing more on COM1 and QEMU still running (HLT with interrupts off)."""
    more = m.read_for(QUIET_SECONDS)
    check(more == b"", f"output after the halt: {more!r}", m)
    check(m.running(), "QEMU ended instead of halting", m)


# ---- start-up ----

def banner(vga):
    with Machine(image=image("kestrin.img"), vga=vga, name=f"kernel-banner-{vga}") as m:
        m.expect(BANNER, timeout=60)
        # Nothing before the banner: the loader is silent on success and no
        # line of start-up comes before it without a network card.
        check(m.output.startswith(BANNER), f"bytes before the banner: {m.output[:200]!r}", m)
        more = m.read_for(2)
        check(b"KERNEL" not in more, f"failure after the banner: {more!r}", m)
        # The harness gives a machine no network card unless a test asks for one.
        net = m.hmp("info network")
        check("user" not in net and "e1000" not in net, f"unexpected network: {net!r}", m)


def nophys():
    with Machine(image=image("kestrin-nophys.img"), name="kernel-nophys") as m:
        got = m.expect(re.compile(rb"\n\[KERNEL PANIC\] ([^\n]*)\n"), timeout=60)
        line = re.search(rb"\[KERNEL PANIC\] ([^\n]*)\n", got).group(1).decode()
        check(re.fullmatch(r"kernel/main\.cpp:\d+:\d+: bootloader did not map physical memory", line),
              f"panic line {line!r}", m)
        check(BANNER not in m.output, "banner printed after the panic", m)
        assert_halted(m)


# ---- probes ----

@contextlib.contextmanager
def probe(name, tag=None):
    """A booted probe kernel that has started probe `name`."""
    with Machine(image=image("kestrin-probe.img"), name=f"kernel-probe-{tag or name}") as m:
        m.expect(BANNER + b"probe> ", timeout=60)
        m.send(name.encode() + b"\r")
        m.expect(f"probe {name}: start\n".encode(), timeout=20)
        yield m


def kernel_fault(probe_name, message, function, fault_addr=None):
    with probe(probe_name) as m:
        prefix = b""
        if fault_addr is not None:
            prefix = re.escape(f"[fault addr {fault_addr:#x}]".encode())
        got = m.expect(re.compile(prefix + rb"\n\[KERNEL FAULT: ([^\]]*) at 0x([0-9a-f]+)\]\n"), timeout=20)
        found = re.search(rb"\[KERNEL FAULT: ([^\]]*) at 0x([0-9a-f]+)\]\n$", got)
        check(found.group(1).decode() == message, f"fault message {found.group(1)!r}", m)
        rip = int(found.group(2), 16)
        ranges = symbol_ranges(elf("kest_kernel_probe"), function)
        check(inside(rip, ranges), f"fault at {rip:#x}, outside {function} {ranges}", m)
        assert_halted(m)


def breakpoint_continues():
    with probe("breakpoint") as m:
        got = m.expect(b"breakpoint: kernel resumed\n", timeout=20)
        found = re.fullmatch(rb"\n\[#BP\] 0x([0-9a-f]+)\nbreakpoint: kernel resumed\n", got)
        check(found, f"breakpoint output {got!r}", m)
        rip = int(found.group(1), 16)
        ranges = symbol_ranges(elf("kest_kernel_probe"), r"probe_fn_breakpoint")
        check(inside(rip, ranges), f"#BP at {rip:#x}, outside the probe {ranges}", m)
        m.expect(b"probe breakpoint: end 0\n", timeout=20)
        check(m.wait_exit(20) == 1, "exit status", m)


def spurious():
    with probe("spurious_irq") as m:
        got = m.expect(b"probe spurious_irq: end 0\n", timeout=20)
        check(got == b"spurious: irq 7 returned\nspurious: irq 15 returned\nprobe spurious_irq: end 0\n",
              f"spurious output {got!r}", m)
        check(m.wait_exit(20) == 1, "exit status", m)


def panic_with_com1_held():
    with probe("panic_com1_held", "panic-locked") as m:
        got = m.expect(re.compile(rb"\n\[KERNEL PANIC\] [^\n]*\n"), timeout=20)
        check(re.search(rb"\[KERNEL PANIC\] tests/system/probes/probes_core\.cpp:\d+:\d+: "
                        rb"panic while holding COM1\n$", got), f"panic line {got!r}", m)
        assert_halted(m)


def lock_order_panic():
    with probe("lock_order", "lock-order") as m:
        got = m.expect(re.compile(rb"\n\[KERNEL PANIC\] [^\n]*\n"), timeout=20)
        found = re.search(rb"\[KERNEL PANIC\] ([^\n]*)\n$", got).group(1).decode()
        # The frame pool (48) waited for while COM1 (56) is held: bit 56 in the mask.
        check(re.fullmatch(r"kernel/mm/memory_machine\.cpp:\d+:\d+: lock order: rank 48 taken while holding ranks "
                           + hex(1 << 56), found), f"panic line {found!r}", m)
        assert_halted(m)


def info_mem_ranges(text):
    """(start, end, flags) of every range QEMU's `info mem` lists."""
    out = []
    for line in text.splitlines():
        f = line.split()
        if len(f) == 3 and re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", f[0]):
            a, b = (int(x, 16) for x in f[0].split("-"))
            out.append((a, b, f[2]))
    return out


def page_tables():
    with Machine(image=image("kestrin-probe.img"), name="kernel-probe-page_tables") as m:
        m.expect(BANNER + b"probe> ", timeout=60)
        # QEMU's own walk of the kernel's tables, after start-up mapped the window.
        ranges = info_mem_ranges(m.hmp("info mem"))
        check(ranges, "info mem listed nothing", m)
        low = [r for r in ranges if r[0] < LOW_HALF_END]
        user = [r for r in ranges if r[2].startswith("u")]
        check(low and all(USER_WINDOW[0] <= a and b <= USER_WINDOW[1] for a, b, _ in low),
              f"low-half mappings outside the user window: {low}", m)
        check(sum(b - a for a, b, _ in low) == USER_WINDOW[1] - USER_WINDOW[0], f"window not whole: {low}", m)
        check(all(a < LOW_HALF_END for a, _, _ in user), f"user-accessible kernel-half pages: {user}", m)
        # The kernel's own walk, which also checks each page's flags.
        m.send(b"page_tables\r")
        got = m.expect(b"probe page_tables: end ", timeout=60)
        check(b"user window pages: 2576 (expected 2576)\n" in got, "window pages", m)
        m.expect(b"0\n", timeout=5)
        check(m.wait_exit(20) == 1, "exit status", m)


def entry_tables():
    """At _start's first instruction: nothing mapped below 0x8000000000 and no
    user-accessible page anywhere, as QEMU's own page walk sees the tables."""
    start = symbol_ranges(elf("kest_kernel"), r"^_start$")[0][0]
    with Machine(image=image("kestrin.img"), name="kernel-entry-tables", paused=True) as m:
        m.run_to(start)
        rip = re.search(r"RIP=([0-9a-f]+)", m.hmp("info registers"))
        check(rip and int(rip.group(1), 16) == start, f"stopped at {rip and rip.group(1)}, not _start", m)
        ranges = info_mem_ranges(m.hmp("info mem"))
        check(ranges, "info mem listed nothing", m)
        low = [r for r in ranges if r[0] < LOW_HALF_END]
        user = [r for r in ranges if r[2].startswith("u")]
        check(not low, f"mapped below 0x8000000000 at entry: {low}", m)
        check(not user, f"user-accessible pages at entry: {user}", m)
        m.resume()
        m.expect(BANNER, timeout=60)


def address_spaces():
    with probe("address_spaces") as m:
        got = m.expect(b"probe address_spaces: end ", timeout=120)
        check(b"lifo: same frame\n" in got, "lifo", m)
        check(b"nonzero words in new spaces: 0\n" in got, "zeroed pages", m)
        before_after = re.search(rb"free frames before (\d+) after (\d+)\n", got)
        check(before_after and before_after.group(1) == before_after.group(2), "free-frame count changed", m)
        check(m.wait_exit(20) == 1, "exit status", m)


def config_record():
    """The kernel ELF's .bootloader-config section, byte for byte, against the
    record's table: id, interface 0.11.15, 256 KiB stack, every mapping at the
    loader's choice, physical memory mapped, no recursive entry, no ASLR."""
    want = bytes.fromhex("743CA961093646A0BB555C158915253D")
    want += (0).to_bytes(2, "little") + (11).to_bytes(2, "little") + (15).to_bytes(2, "little")
    want += b"\0"                                # pre-release
    want += (0x40000).to_bytes(8, "little")      # stack size
    want += b"\0" * 9 * 4                        # stack, kernel base, boot info, framebuffer: tag 0
    want += b"\1" + b"\0" * 9                    # physical memory: present, tag 0
    want += b"\0" * 10                           # recursive entry: absent
    want += b"\0"                                # no address randomisation
    want += b"\0" * 9 * 2                        # lowest and highest address: absent
    want += b"\0" * 9                            # ramdisk: tag 0
    want += b"\0" * 9 * 2                        # minimum framebuffer height and width: absent
    for name in ("kest_kernel", "kest_kernel_probe"):
        out = os.path.join(build_dir(), f"{name}.config.bin")
        subprocess.run(["objcopy", "-O", "binary", "--only-section=.bootloader-config", elf(name), out],
                       check=True)
        with open(out, "rb") as f:
            got = f.read()
        os.unlink(out)
        if len(got) != 133:
            raise AssertionError(f"{name}: .bootloader-config is {len(got)} bytes, want 133")
        if got != want:
            raise AssertionError(f"{name}: .bootloader-config is {got.hex()}, want {want.hex()}")
        headers = subprocess.run(["readelf", "-lW", elf(name)], check=True, capture_output=True,
                                 text=True).stdout
        flags = re.findall(r"^\s+LOAD\s+\S+\s+(0x[0-9a-f]+)\s+\S+\s+\S+\s+\S+\s+(.{3})", headers, re.M)
        kinds = sorted(f for _, f in flags)
        if kinds != ["R  ", "R E", "RW "] or any(int(v, 16) < 0xFFFFFFFF80000000 for v, _ in flags):
            raise AssertionError(f"{name}: loadable segments {flags}")


CASES = {
    "banner-vga-none": lambda: banner("none"),
    "banner-vga-std": lambda: banner("std"),
    "nophys": nophys,
    "divide": lambda: kernel_fault("divide_error", "divide error", r"::divide\("),
    "page-fault": lambda: kernel_fault("page_fault", "bad memory access", r"probe_fn_page_fault", 0x1000),
    "invalid-opcode": lambda: kernel_fault("invalid_opcode", "invalid opcode", r"probe_fn_invalid_opcode"),
    "unlisted-vector": lambda: kernel_fault("unlisted_vector", "debug exception", r"probe_fn_unlisted_vector"),
    "fault-com1-held": lambda: kernel_fault("fault_com1_held", "divide error", r"::divide\("),
    "fault-pool-held": lambda: kernel_fault("fault_pool_held", "divide error", r"::divide\("),
    "lock-order": lock_order_panic,
    "panic-com1-held": panic_with_com1_held,
    "breakpoint": breakpoint_continues,
    "spurious": spurious,
    "page-tables": page_tables,
    "address-spaces": address_spaces,
    "entry-tables": entry_tables,
    "config-record": config_record,
}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit("usage: test_kernel.py " + "|".join(CASES))
    CASES[sys.argv[1]]()
    print(f"{sys.argv[1]}: ok")
