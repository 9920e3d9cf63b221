#!/usr/bin/python3
"""Boot loader system tests: the bootcheck test kernel booted in QEMU from images
laid out by kest-mkimage.

What the test kernel reports about itself is checked against QEMU's own view of
the machine: its page-table walk (`info tlb`), registers (`info registers`),
guest memory (`memsave`) and screen (`screendump`), and against the kernel ELF
as read here. Torn images and refused boot-configuration records must stop the
loader with its message and never reach the kernel.

    test_boot.py CASE --mkimage EXE --mbr BIN --stage2 BIN --fixture ELF
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

from kqemu import Machine

SECTOR = 512
BOOT_REGION_SECTORS = 0x200000
DATA_VOLUME_SECTORS = 0x2481
STACK_SIZE = 0x40000
PAGE = 4096
KERNEL_HALF = 0xFFFF800000000000
PAINT_RGB = (0xFF, 0x80, 0x40)
KIND_USABLE, KIND_RESERVED, KIND_LOADER = 1, 2, 3
# The header sector: magic, version, flags, then (lba, bytes, crc32, 0) for the
# second stage, the kernel and the ramdisk; CRC-32 of bytes 0..507 at 508.
HEADER_PAYLOADS = {"stage2": 16, "kernel": 32, "ramdisk": 48}

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


# ---- images ----

def build_image(args, tmp, name, kernel=None, ramdisk=None, no_phys=False):
    out = os.path.join(tmp, name + ".img")
    cmd = [args.mkimage, "--mbr", args.mbr, "--stage2", args.stage2, "--kernel", kernel or args.fixture, "-o", out]
    if ramdisk:
        cmd += ["--ramdisk", ramdisk]
    if no_phys:
        cmd.append("--no-phys-offset")
    subprocess.run(cmd, check=True)
    return out


def read_header(image):
    with open(image, "rb") as f:
        f.seek(SECTOR)
        sector = f.read(SECTOR)
    pays = {}
    for name, off in HEADER_PAYLOADS.items():
        lba, size, crc, _ = struct.unpack_from("<4I", sector, off)
        pays[name] = (lba, size, crc)
    return sector, pays


def flip_byte(image, offset):
    with open(image, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0x5A]))


def elf_sections(data):
    """{name: (file offset, size)} from the section headers."""
    shoff, = struct.unpack_from("<Q", data, 40)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 58)
    hdrs = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    str_off, str_size = hdrs[shstrndx][4], hdrs[shstrndx][5]
    out = {}
    for h in hdrs:
        name = data[str_off + h[0]:data.index(b"\0", str_off + h[0])].decode()
        out[name] = (h[4], h[5], str_off + h[0])
    return out


def elf_loads(path):
    """[(vaddr, memsz, flags)] of the PT_LOAD segments."""
    data = open(path, "rb").read()
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    out = []
    for i in range(phnum):
        typ, flags, _off, vaddr, _pa, _fs, memsz, _al = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if typ == 1:
            out.append((vaddr, memsz, flags))
    return out


# ---- what QEMU sees ----

def parse_tlb(text):
    """{virtual page: (physical, size, flags)} from `info tlb` (flags: X G P D A C T U W)."""
    pages = {}
    for line in text.splitlines():
        m = re.match(r"^([0-9a-f]+): ([0-9a-f]+) ([-XGPDACTUW]{9})$", line.strip())
        if not m:
            continue
        va, pa, fl = int(m.group(1), 16), int(m.group(2), 16), m.group(3)
        pages[va] = (pa, fl)
    return pages


def translate(pages, va):
    """(physical, flags) of the page holding va, or None."""
    base = va & ~(PAGE - 1)
    if base in pages:
        return pages[base]
    for size in (1 << 21, 1 << 30):
        b = va & ~(size - 1)
        if b in pages and pages[b][1][2] == "P":
            return pages[b][0] + (va - b), pages[b][1]
    return None


def screen_pixels(path):
    data = open(path, "rb").read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    return w, h, data[m.end():]


# ---- the test kernel's report ----

def parse_report(text):
    rep = {"region": []}
    for line in text.splitlines():
        if ": pages=" in line:
            name, rest = line.split(": ", 1)
            rep["range:" + name] = dict(kv.split("=") for kv in rest.split())
            continue
        if "=" not in line or line.startswith("bootcheck"):
            continue
        key, value = line.split("=", 1)
        if key == "region":
            s, e, k = value.split()
            rep["region"].append((int(s, 16), int(e, 16), int(k)))
        else:
            rep[key] = value
    return rep


def boot_and_inspect(image, vga, name, ramdisk=None, memory="512M", extra_args=(), machine="pc"):
    with Machine(image=image, vga=vga, name=name, memory=memory, extra_args=extra_args, machine=machine) as m:
        m.expect(b"bootcheck: start", timeout=60)
        text = m.expect(b"bootcheck: ready\n", timeout=60).decode()
        tlb = parse_tlb(m.hmp("info tlb"))
        regs = m.hmp("info registers")
        rep = parse_report(text)
        screen = None
        rd = None
        with tempfile.TemporaryDirectory(prefix="bootcheck-") as tmp:
            if vga == "std":
                path = os.path.join(tmp, "screen.ppm")
                m.screendump(path)
                screen = screen_pixels(path)
            if ramdisk and rep.get("ramdisk", "none") != "none":
                addr, length = rep["ramdisk"].split()
                out = os.path.join(tmp, "rd.bin")
                m.hmp(f'memsave {addr} {length} "{out}"')
                rd = open(out, "rb").read()
        m.send(b"x")
        code = m.wait_exit(timeout=30)
    return rep, tlb, regs, screen, rd, code


def check_common(rep, tlb, regs, code, fixture, phys, ram_mib=512, large="P"):
    check(code == (0x10 << 1) | 1, f"test kernel ran to its end (exit status {code})")
    check(int(rep["magic"], 16) == 0x4F464E49544F4F42 and rep["version"] == "1", "boot information magic, version")
    rsp = int(rep["rsp"], 16)
    check((rsp + 8) % 16 == 0, f"RSP at entry is as after a call (RSP+8 16-byte aligned): {rsp:#x}")
    check(int(rep["rflags"], 16) & 0x200 == 0, "interrupts disabled at entry")
    # Registers as QEMU reports them.
    efer = int(re.search(r"EFER=([0-9a-f]+)", regs).group(1), 16)
    cr0 = int(re.search(r"CR0=([0-9a-f]+)", regs).group(1), 16)
    check(efer & 0x800, f"EFER.NXE set (EFER={efer:#x})")
    check(cr0 & 0x10000, f"CR0.WP set (CR0={cr0:#x})")
    check(int(rep["efer"], 16) & 0x800, "EFER.NXE as the kernel reads it")

    # QEMU's walk of the kernel's tables: nothing in the low half, no user pages.
    check(all(va >= KERNEL_HALF for va in tlb), "no mapping below the kernel half (level-4 entry 0 empty)")
    check(not [va for va, (_, fl) in tlb.items() if fl[7] == "U"], "no page with the user bit")

    # Kernel segments at their ELF addresses with rights from the segment flags.
    for vaddr, memsz, flags in elf_loads(fixture):
        for va in range(vaddr & ~(PAGE - 1), vaddr + memsz, PAGE):
            t = translate(tlb, va)
            check(t is not None, f"segment page {va:#x} mapped")
            if t:
                check((t[1][8] == "W") == bool(flags & 2), f"page {va:#x} writable exactly when PF_W")
                check((t[1][0] == "X") == (not flags & 1), f"page {va:#x} no-execute exactly when not PF_X")

    # Stack: 256 KiB, writable, no-execute, unmapped guard page below it.
    top = (rsp + 8 + PAGE - 1) & ~(PAGE - 1)
    stack = [translate(tlb, va) for va in range(top - STACK_SIZE, top, PAGE)]
    check(all(t and t[1][8] == "W" and t[1][0] == "X" for t in stack), "stack pages present, writable, no-execute")
    check(translate(tlb, top - STACK_SIZE - PAGE) is None, "guard page below the stack unmapped")

    # Memory map: usable regions page-aligned, no overlaps, E820 order kept, and no
    # usable frame behind any 4 KiB mapping the loader made (kernel, stack, boot
    # information, ramdisk, trampoline).
    regions = rep["region"]
    usable = [(s, e) for s, e, k in regions if k == KIND_USABLE]
    check(usable and all(s % PAGE == 0 and e % PAGE == 0 and s < e for s, e in usable), "usable regions page-aligned")
    ordered = sorted(regions)
    check(all(a[1] <= b[0] for a, b in zip(ordered, ordered[1:])), "regions do not overlap")
    check(regions == ordered, "regions in E820 (ascending) order")
    check(any(k == KIND_LOADER for _, _, k in regions), "loader's frames reported as their own kind")
    ram = sum(e - s for s, e, k in regions if k in (KIND_USABLE, KIND_LOADER))
    check((ram_mib - 12) << 20 <= ram <= ram_mib << 20, f"usable plus loader memory is the machine's RAM ({ram:#x})")
    biggest = max(e - s for s, e in usable)
    check(biggest >= 400 << 20, "the largest usable region keeps most of the RAM")
    small = [(va, pa) for va, (pa, fl) in tlb.items() if fl[2] != "P"]
    bad = [hex(va) for va, pa in small if any(s <= pa < e for s, e in usable)]
    check(not bad, f"no 4 KiB mapping to a usable frame ({bad[:4]})")

    if phys:
        off = int(rep["phys_offset"], 16)
        top = max([1 << 32] + [e for s, e in usable])
        steps = range(0, top, 1 << 21)
        covered = [translate(tlb, off + a) for a in steps]
        check(all(t and t[0] == a for t, a in zip(covered, steps)),
              f"physical map covers {top:#x} (4 GiB and every usable region) at one offset")
        check(all(t[1][2] == "P" for t in covered if t), "physical map uses large pages")
        sizes = {va & ((1 << 30) - 1) == 0 for va, (_, fl) in tlb.items() if fl[2] == "P" and off <= va < off + top}
        if large == "2M":  # without 1 GiB pages, 2 MiB entries, most of them not 1 GiB aligned
            check(False in sizes, "physical map falls back to 2 MiB pages")
        else:
            check(sizes == {True}, "physical map uses 1 GiB pages when the processor has them")
        check(rep["l4e0"] == "empty", "level-4 entry 0 empty (kernel's own walk)")
        check(rep["kernel_half_user_entries"] == "0", "no user bit at any level of the kernel half")
        check(rep["tables_in_usable"] == "0", "page-table frames reported as not usable")
        for part in ("image", "stack", "bootinfo"):
            check(rep["range:" + part]["frames_in_usable"] == "0", f"{part} frames reported as not usable")
        r = {k: v for k, v in rep.items() if k.startswith("range:")}
        check(r["range:text"]["w"] == "none" and r["range:text"]["nx"] == "none", "text read-only, executable")
        check(r["range:rodata"]["w"] == "none" and r["range:rodata"]["nx"] == "all", "rodata read-only, no-execute")
        check(r["range:data"]["w"] == "all" and r["range:data"]["nx"] == "all", "data writable, no-execute")
        check(r["range:stack"]["mapped"] == "64" and r["range:guard"]["mapped"] == "0", "stack mapped, guard not")
        check(rep["phys_4g"] == "0xfffff000", "last page below 4 GiB through the physical map")
    else:
        check(rep["phys_offset"] == "none", "no physical-memory offset handed over")
        check(not any(KERNEL_HALF <= va < KERNEL_HALF + (1 << 39) for va in tlb), "no physical map")


def check_screen(rep, screen):
    check(rep["fb"].startswith("1024x768 bpp=4"), f"framebuffer 1024x768x32 ({rep['fb']})")
    w, h, px = screen
    check((w, h) == (1024, 768), f"screen is 1024x768 ({w}x{h})")
    painted = all(px[i:i + 3] == bytes(PAINT_RGB) for i in range(0, len(px), 3 * 997))
    check(painted and len(px) == w * h * 3, "the kernel's paint shows on the screen")
    fb_pages = [int(rep["fb"].split("addr=")[1].split()[0], 16)]
    check(fb_pages[0] >= KERNEL_HALF, "framebuffer mapped in the kernel half")


def case_vga_std(args, tmp, machine="pc"):
    ramdisk = os.path.join(tmp, "ramdisk.bin")
    with open(ramdisk, "wb") as f:
        f.write(os.urandom(300001))  # not a whole number of sectors or pages
    image = build_image(args, tmp, "std", ramdisk=ramdisk)
    rep, tlb, regs, screen, rd, code = boot_and_inspect(image, "std", "boot-vga-std-" + machine, ramdisk,
                                                        machine=machine)
    check_common(rep, tlb, regs, code, args.fixture, phys=True)
    check_screen(rep, screen)
    check(rep["ramdisk"].endswith(" 300001"), "ramdisk length")
    check(rd == open(ramdisk, "rb").read(), "ramdisk bytes at its address are the file's")
    check(rep["range:ramdisk"]["frames_in_usable"] == "0", "ramdisk frames reported as not usable")


def case_q35(args, tmp):
    """The same boot from the AHCI controller of a q35 machine."""
    case_vga_std(args, tmp, machine="q35")


def case_slave(args, tmp):
    """Booted from the IDE primary slave while the primary master holds another
    image: the loader must read its payloads from the disk the BIOS booted."""
    images = {}
    for name in ("master", "slave"):
        rd = os.path.join(tmp, name + ".rd")
        with open(rd, "wb") as f:
            f.write(os.urandom(70001))
        images[name] = (build_image(args, tmp, name, ramdisk=rd), rd)
    extra = []
    for unit, name in enumerate(("master", "slave")):
        extra += ["-drive", f"file={images[name][0]},format=raw,if=none,id={name},snapshot=on",
                  "-device", f"ide-hd,drive={name},bus=ide.0,unit={unit}" + (",bootindex=0" if name == "slave" else "")]
    rep, tlb, regs, _, rd, code = boot_and_inspect(None, "none", "boot-slave", ramdisk=images["slave"][1],
                                                   extra_args=extra)
    check_common(rep, tlb, regs, code, args.fixture, phys=True)
    check(rd == open(images["slave"][1], "rb").read(), "ramdisk bytes are the booted disk's, not the master's")


def case_vga_none(args, tmp):
    image = build_image(args, tmp, "none")
    rep, tlb, regs, _, _, code = boot_and_inspect(image, "none", "boot-vga-none")
    check_common(rep, tlb, regs, code, args.fixture, phys=True)
    check(rep["fb"] == "none", "no framebuffer without a VBE display")
    check(rep["ramdisk"] == "none", "no ramdisk when the image has none")


def case_highmem(args, tmp):
    """6 GiB of RAM (usable memory above 4 GiB) on a processor without 1 GiB pages."""
    image = build_image(args, tmp, "highmem")
    rep, tlb, regs, _, _, code = boot_and_inspect(image, "none", "boot-highmem", memory="6G",
                                                  extra_args=["-cpu", "max,pdpe1gb=off"])
    check_common(rep, tlb, regs, code, args.fixture, phys=True, ram_mib=6144, large="2M")
    check(max(e for s, e, k in rep["region"] if k == KIND_USABLE) > 1 << 32, "usable memory above 4 GiB reported")


def case_nophys(args, tmp):
    ramdisk = os.path.join(tmp, "ramdisk.bin")
    with open(ramdisk, "wb") as f:
        f.write(os.urandom(8192))
    image = build_image(args, tmp, "nophys", ramdisk=ramdisk, no_phys=True)
    rep, tlb, regs, screen, rd, code = boot_and_inspect(image, "std", "boot-nophys", ramdisk)
    check_common(rep, tlb, regs, code, args.fixture, phys=False)
    check_screen(rep, screen)
    check(rd == open(ramdisk, "rb").read(), "ramdisk readable without the physical map")


def expect_stop(image, message, name, memory="512M", timeout=30):
    """The loader prints message and the kernel never starts."""
    with Machine(image=image, vga="none", name=name, memory=memory) as m:
        try:
            m.expect(message.encode(), timeout=timeout)
        except TimeoutError as e:
            check(False, f"{name}: {message!r} not printed\n{e}")
            return
        later = m.read_for(1.5)
        check(b"bootcheck" not in m.output, f"{name}: kernel not entered after the loader's message")
        check(not later.strip(), f"{name}: nothing after the message ({later!r})")


def case_torn(args, tmp):
    ramdisk = os.path.join(tmp, "ramdisk.bin")
    with open(ramdisk, "wb") as f:
        f.write(os.urandom(70000))
    cases = [
        # (what is damaged, byte offset in the image, message)
        ("header", lambda p: SECTOR + 36, "boot: image header corrupt"),
        ("header-magic", lambda p: SECTOR + 0, "boot: image header corrupt"),
        ("stage2", lambda p: p["stage2"][0] * SECTOR + p["stage2"][1] - 1, "boot: loader image corrupt"),
        ("kernel-start", lambda p: p["kernel"][0] * SECTOR + 100, "boot: kernel image corrupt"),
        ("kernel-end", lambda p: p["kernel"][0] * SECTOR + p["kernel"][1] - 1, "boot: kernel image corrupt"),
        ("ramdisk", lambda p: p["ramdisk"][0] * SECTOR + 65536, "boot: ramdisk image corrupt"),
    ]
    for name, where, message in cases:
        image = build_image(args, tmp, "torn-" + name, ramdisk=ramdisk)
        _, pays = read_header(image)
        flip_byte(image, where(pays))
        expect_stop(image, message, "boot-torn-" + name)


def case_lowmem(args, tmp):
    """Payloads larger than the memory above 1 MiB are refused before they are copied past it."""
    ramdisk = os.path.join(tmp, "ramdisk.bin")
    with open(ramdisk, "wb") as f:
        f.write(os.urandom(20 << 20))
    image = build_image(args, tmp, "lowmem", ramdisk=ramdisk)
    # Reading ~14 MiB through the BIOS takes seconds under TCG, more on a busy host.
    expect_stop(image, "boot: not enough memory for the kernel and ramdisk", "boot-lowmem", memory="16M",
                timeout=150)


def case_config(args, tmp):
    base = open(args.fixture, "rb").read()
    off, size, name_at = elf_sections(base)[".bootloader-config"]
    check(size == 133, "the test kernel's record is 133 bytes")
    refused = "boot: kernel boot configuration refused: "
    cases = [
        # (name, {record offset: new bytes}, expected message)
        ("identifier", {0: b"\x75"}, refused + "unknown record identifier"),
        ("identifier-last", {15: b"\x3e"}, refused + "unknown record identifier"),
        ("major", {16: b"\x01\x00"}, refused + "interface version is not 0.11.15"),
        ("minor", {18: b"\x0c\x00"}, refused + "interface version is not 0.11.15"),
        ("patch", {20: b"\x0e\x00"}, refused + "interface version is not 0.11.15"),
        ("pre-release", {22: b"\x01"}, refused + "interface version is not 0.11.15"),
        ("stack-zero", {23: bytes(8)}, refused + "kernel stack size not supported"),
        ("fixed-stack", {31: b"\x01"}, refused + "fixed addresses are not supported"),
        ("fixed-physical", {68: b"\x01"}, refused + "fixed addresses are not supported"),
        ("recursive", {77: b"\x01"}, refused + "recursive page-table entry not supported"),
        ("aslr", {87: b"\x01"}, refused + "address randomisation not supported"),
        ("lowest", {88: b"\x01"}, refused + "address limits not supported"),
        ("min-height", {115: b"\x01\x00\x04"}, refused + "minimum framebuffer size not supported"),
    ]
    for name, patch, message in cases:
        data = bytearray(base)
        for at, b in patch.items():
            data[off + at:off + at + len(b)] = b
        kernel = os.path.join(tmp, f"kernel-{name}.elf")
        open(kernel, "wb").write(data)
        expect_stop(build_image(args, tmp, "cfg-" + name, kernel=kernel), message, "boot-config-" + name)
    # A kernel without the record, and a file that is no ELF at all.
    def rename_section(d):
        d[name_at:name_at + 18] = b".bootloader-confiX"

    def spoil_magic(d):
        d[3:4] = b"G"

    for name, spoil, message in (("nosection", rename_section, "boot: kernel has no .bootloader-config section"),
                                 ("notelf", spoil_magic, "boot: kernel is not an ELF file")):
        data = bytearray(base)
        spoil(data)
        kernel = os.path.join(tmp, f"kernel-{name}.elf")
        open(kernel, "wb").write(data)
        expect_stop(build_image(args, tmp, "cfg-" + name, kernel=kernel), message, "boot-config-" + name)


def case_mkimage(args, tmp):
    """Layout checked with zlib's CRC-32; a rebuild keeps data behind the boot region."""
    ramdisk = os.path.join(tmp, "ramdisk.bin")
    rd = os.urandom(5000)
    open(ramdisk, "wb").write(rd)
    image = build_image(args, tmp, "layout", ramdisk=ramdisk)
    size = os.path.getsize(image)
    check(size == (BOOT_REGION_SECTORS + DATA_VOLUME_SECTORS) * SECTOR, f"image size {size:#x}")
    check(os.stat(image).st_blocks * 512 < 4 << 20, "image is sparse")
    data = open(image, "rb").read(4 << 20)
    check(data[510:512] == b"\x55\xaa", "boot signature 55 AA")
    check(data[:512] == open(args.mbr, "rb").read(), "MBR at sector 0")
    sector, pays = read_header(image)
    check(sector[:8] == b"KESTBOOT", "header magic")
    check(struct.unpack_from("<I", sector, 508)[0] == zlib.crc32(sector[:508]), "header CRC-32 (zlib)")
    for name, content in (("stage2", open(args.stage2, "rb").read()), ("kernel", open(args.fixture, "rb").read()),
                          ("ramdisk", rd)):
        lba, n, crc = pays[name]
        got = data[lba * SECTOR:lba * SECTOR + n]
        check(n == len(content) and got == content, f"{name} bytes at LBA {lba}")
        check(crc == zlib.crc32(content), f"{name} CRC-32 (zlib)")
    check(pays["stage2"][0] == 2, "second stage right after the header")
    # Data on the volume behind the boot region survives a rebuild; a larger file is not cut.
    marker = os.urandom(4096)
    with open(image, "r+b") as f:
        f.seek(BOOT_REGION_SECTORS * SECTOR)
        f.write(marker)
        f.truncate(size + 8192)
    build_image(args, tmp, "layout", ramdisk=None)
    with open(image, "rb") as f:
        f.seek(BOOT_REGION_SECTORS * SECTOR)
        check(f.read(4096) == marker, "data volume kept across a rebuild")
    check(os.path.getsize(image) == size + 8192, "a larger image is not truncated")
    _, pays = read_header(image)
    check(pays["ramdisk"][1] == 0, "rebuilt without a ramdisk")
    bad = subprocess.run([args.mkimage, "--mbr", args.stage2, "--stage2", args.stage2, "--kernel", args.fixture,
                          "-o", os.path.join(tmp, "bad.img")], capture_output=True)
    check(bad.returncode != 0, "a boot sector without 55 AA is refused")


CASES = {"vga-std": case_vga_std, "vga-none": case_vga_none, "q35": case_q35, "nophys": case_nophys, "highmem": case_highmem, "lowmem": case_lowmem, "torn": case_torn,
         "config": case_config, "mkimage": case_mkimage, "slave": case_slave}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    for opt in ("--mkimage", "--mbr", "--stage2", "--fixture"):
        p.add_argument(opt, required=True)
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="boottest-") as tmp:
        CASES[args.case](args, tmp)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
