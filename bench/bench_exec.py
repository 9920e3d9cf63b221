#!/usr/bin/python3
"""Program start under TCG: lookup, manifest check (signature and SHA-256 of
the image), the user-table lookup, and the whole program::exec (load, the
window clearing, run, exit) for hello and a 1 MiB image; and the cost of a
switch into a program task. Medians over the runs of one boot, for each of
several boots.

    bench_exec.py [--build build] [--boots 3]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qemu"))
from kqemu import Machine, build_dir, root_dir  # noqa: E402


PROGRAMS = ["hello", "echo", "cat", "ls", "mkdir", "rmdir", "rm", "mv", "cp", "xtest", "spin", "big"]


def bench_image(tmp):
    """The probe kernel with a ramdisk that also holds the 1 MiB image `big`: the
    shipped ramdisk leaves it out, since every boot loads the ramdisk through the
    BIOS, and the disk overlay is too small for it."""
    b = build_dir()
    archive, image = os.path.join(tmp, "bench.kedk"), os.path.join(tmp, "bench.img")
    subprocess.run([os.path.join(b, "tools", "authority", "kest-authority"), "pack-bin", archive]
                   + [f"{p}={os.path.join(b, 'bin', p)}" for p in PROGRAMS]
                   + ["--settings", os.path.join(root_dir(), "build-settings.conf")], check=True)
    subprocess.run([os.path.join(b, "tools", "mkimage", "kest-mkimage"),
                    "--mbr", os.path.join(b, "boot", "mbr.bin"), "--stage2", os.path.join(b, "boot", "stage2.bin"),
                    "--kernel", os.path.join(b, "kernel", "kest_kernel_probe"), "--ramdisk", archive, "-o", image],
                   check=True, stdout=subprocess.DEVNULL)
    return image


def one_boot(i):
    with tempfile.TemporaryDirectory() as tmp, \
            Machine(image=bench_image(tmp), name=f"bench-exec-{i}") as m:
        m.expect(b"probe> ", timeout=180)
        m.send(b"exec_timing\r")
        code = m.wait_exit(timeout=300)
        text = m.output.decode(errors="replace")
    assert code == 1, text
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("KEST_BUILD", os.path.join(root_dir(), "build")))
    ap.add_argument("--boots", type=int, default=3)
    a = ap.parse_args()
    os.environ["KEST_BUILD"] = os.path.abspath(a.build)
    boots = a.boots
    rows = {}
    switch = []
    for i in range(boots):
        text = one_boot(i)
        for tool, *vals in re.findall(r"timing (\w+) lookup=(\d+) verify=(\d+) index=(\d+) exec=(\d+) log=(\d+) ok=true", text):
            rows.setdefault(tool, []).append([int(v) for v in vals])
        switch += [int(v) for v in re.findall(r"per_switch_ns=(\d+)", text)]
    for tool, runs in rows.items():
        cols = list(zip(*runs))
        med = [statistics.median(c) for c in cols]
        print(f"{tool:6} runs={len(runs)} median us: lookup={med[0]:.0f} verify={med[1]:.0f} "
              f"user-table={med[2]:.0f} exec={med[3]:.0f} of which session-log append={med[4]:.0f} "
              f"-> start, run and exit={med[3] - med[4] - med[1] - med[2]:.0f}")
    if switch:
        print(f"switch into a program task: median {statistics.median(switch):.0f} ns over {len(switch)} boots")


if __name__ == "__main__":
    main()
