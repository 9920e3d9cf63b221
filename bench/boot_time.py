#!/usr/bin/python3
"""Boot time under TCG, no network card: QEMU start to Kestrin's banner and to
"login: " with boot, root and data disks whose store is already provisioned
(the provisioning boot is timed once, apart), beside the floor: QEMU and the
BIOS running a one-sector boot loader that writes a byte to COM1 and powers
off, timed in the same runs. Then QEMU start to the shell prompt of a minimal
Linux guest (Debian's linux-image-amd64 with a BusyBox initramfs), same QEMU
flags. Medians of several runs.

    boot_time.py [--build build] [--runs 7]
"""

import argparse
import glob
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qemu"))
from kqemu import BANNER, Machine  # noqa: E402

# The floor's boot sector: mov dx, 0x3F8; mov al, 'F'; out dx, al; mov dx, 0xF4;
# xor al, al; out dx, al (QEMU's debug-exit port); hlt; jmp back to the hlt.
FLOOR_CODE = bytes.fromhex("baf803b046eebaf40030c0eef4ebfd")
ROOT_BYTES = 16 * 1024 * 1024
DATA_BYTES = 64 * 1024 * 1024

LINUX_PROMPT = b"kestrin-bench# "
PACKAGES = ["linux-image-amd64", "busybox-static"]


def ensure_packages():
    missing = [p for p in PACKAGES
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout.find("ok installed") < 0]
    if not missing:
        return True
    if os.geteuid() != 0:
        print("boot_time: for the Linux comparison run: sudo apt-get install -y --no-install-recommends "
              + " ".join(missing))
        return False
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    cmd = ["apt-get", "install", "-y", "--no-install-recommends"] + missing
    if subprocess.run(cmd, env=env, capture_output=True).returncode != 0:
        subprocess.run(["apt-get", "update"], env=env, capture_output=True)
        if subprocess.run(cmd, env=env, capture_output=True).returncode != 0:
            print("boot_time: could not install " + " ".join(missing))
            return False
    return True


def newc_archive(files):
    """A cpio "newc" archive of (name, mode, data) entries, as the kernel's initramfs reads it."""
    out = io.BytesIO()

    def entry(ino, name, mode, data):
        name_b = name.encode() + b"\0"
        hdr = "070701" + "".join(f"{v:08x}" for v in (ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0,
                                                      len(name_b), 0))
        out.write(hdr.encode() + name_b)
        out.write(b"\0" * (-(110 + len(name_b)) % 4))
        out.write(data)
        out.write(b"\0" * (-len(data) % 4))

    for i, (name, mode, data) in enumerate(files, 1):
        entry(i, name, mode, data)
    entry(0, "TRAILER!!!", 0, b"")
    return out.getvalue()


def linux_guest(tmp):
    kernels = sorted(glob.glob("/boot/vmlinuz-*"))
    busybox = "/bin/busybox"
    if not kernels or not os.path.exists(busybox):
        return None
    init = ("#!/bin/busybox sh\n"
            "/bin/busybox mkdir -p /proc /sys /dev\n"
            "/bin/busybox --install -s /bin\n"
            f"export PS1='{LINUX_PROMPT.decode()}'\n"
            "exec /bin/sh\n").encode()
    with open(busybox, "rb") as f:
        bb = f.read()
    archive = newc_archive([("bin", 0o040755, b""), ("init", 0o100755, init), ("bin/busybox", 0o100755, bb)])
    initrd = os.path.join(tmp, "initrd.cpio")
    with open(initrd, "wb") as f:
        f.write(archive)
    return kernels[-1], initrd


def time_to(make_machine, pattern, timeout):
    t0 = time.monotonic()
    with make_machine() as m:
        m.expect(pattern, timeout=timeout)
        return time.monotonic() - t0


def floor_image(tmp):
    path = os.path.join(tmp, "floor.img")
    sector = FLOOR_CODE + bytes(510 - len(FLOOR_CODE)) + b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(sector)
        f.truncate(1024 * 1024)
    return path


def floor_run(image):
    t0 = time.monotonic()
    with Machine(image=image, name="bench-floor", kvm=False) as m:
        m.wait_exit(60)
        return time.monotonic() - t0


def kestrin_run(image, disks):
    """Seconds from QEMU start to the banner and to the login prompt."""
    t0 = time.monotonic()
    with Machine(image=image, disks=disks, name="bench-boot", kvm=False) as m:
        m.expect(BANNER, timeout=60)
        banner = time.monotonic() - t0
        m.expect(b"login: ", timeout=60)
        return banner, time.monotonic() - t0


def ms(xs):
    return f"median {statistics.median(xs) * 1000:.0f} ms (min {min(xs) * 1000:.0f}, max {max(xs) * 1000:.0f})"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.environ.get("KEST_BUILD", "build"))
    p.add_argument("--runs", type=int, default=7)
    a = p.parse_args()
    os.environ["KEST_BUILD"] = os.path.abspath(a.build)
    os.environ.pop("KEST_KVM", None)  # every guest under TCG
    image = os.path.join(a.build, "kestrin.img")

    floor, banner, login = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        disks = []
        for name, size in (("root.img", ROOT_BYTES), ("data.img", DATA_BYTES)):
            disks.append(os.path.join(tmp, name))
            with open(disks[-1], "wb") as f:
                f.truncate(size)
        fresh = kestrin_run(image, disks)  # provisions the root and data disks
        fl = floor_image(tmp)
        for _ in range(a.runs):
            floor.append(floor_run(fl))
            b, l = kestrin_run(image, disks)
            banner.append(b)
            login.append(l)
    print(f"TCG, no network card, {a.runs} runs each, alternating")
    print(f"floor: QEMU start to power-off by a one-sector boot loader: {ms(floor)}")
    print(f"kestrin, store provisioned: QEMU start to banner: {ms(banner)}")
    print(f"kestrin, store provisioned: QEMU start to 'login: ': {ms(login)}")
    print(f"kestrin, provisioning boot (fresh root and data disks, one run): QEMU start to 'login: ' "
          f"{fresh[1] * 1000:.0f} ms")
    k_med = statistics.median(login)
    print(f"ratio 'login: ' / floor: {k_med / statistics.median(floor):.2f} (goal: at most 2.5)")

    if not ensure_packages():
        return
    with tempfile.TemporaryDirectory() as tmp:
        guest = linux_guest(tmp)
        if guest is None:
            print("boot_time: no Linux kernel or busybox found")
            return
        kernel, initrd = guest
        extra = ["-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0"]
        linux = [time_to(lambda: Machine(image=None, name="bench-linux", kvm=False, extra_args=extra),
                         LINUX_PROMPT, 180) for _ in range(a.runs)]
    l_med = statistics.median(linux)
    print(f"linux ({os.path.basename(kernel)} + busybox initramfs): QEMU start to shell prompt, TCG, "
          f"{a.runs} runs: {ms(linux)}")
    print(f"ratio kestrin 'login: ' / linux prompt: {k_med / l_med:.3f}")


if __name__ == "__main__":
    main()
