#!/usr/bin/python3
"""ferrow under load: ab -n 300 -c 1 against its default page, a 32 KiB file
and /hello.gsh on Kestrin, and the same files against BusyBox httpd in a
minimal Linux guest (Debian's kernel, a BusyBox initramfs), both under TCG on
the same restricted user network with a loopback forward. Medians of three
runs and the ratios; then wrk -t1 -c4 -d10s against ferrow, which serves one
connection at a time: no errors but closes are allowed.

    bench/ferrow_http.py --build build [--runs 3] [--only linux|kestrin]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "qemu"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "ferrow", "tests"))
sys.path.insert(0, HERE)
from boot_time import newc_archive  # noqa: E402
from kqemu import Machine  # noqa: E402

READY = b"bench-httpd-ready"
SMALL = None  # the default page, from the host test's copy
BIG = bytes(i * 7 % 251 for i in range(32768))


def ab(port, path, n=300):
    """Requests per second; a run with failed requests is reported with its count."""
    r = subprocess.run(["ab", "-q", "-n", str(n), "-c", "1", f"http://127.0.0.1:{port}{path}"],
                       capture_output=True, text=True, timeout=900)
    rate = re.search(r"Requests per second:\s+([\d.]+)", r.stdout)
    failed = re.search(r"Failed requests:\s+(\d+)\n(.*)", r.stdout)
    if not rate:
        raise RuntimeError(f"ab against {path}:\n{r.stdout}\n{r.stderr}")
    if failed and failed.group(1) != "0":
        print(f"ab {path}: {failed.group(1)} failed requests {failed.group(2).strip()}")
    return float(rate.group(1))


def measure(port, paths, runs):
    out = {}
    for p in paths:
        ab(port, p, 20)  # warm-up
        vals = [ab(port, p) for _ in range(runs)]
        out[p] = (statistics.median(vals), vals)
    return out


def linux_guest(tmp, small):
    kernels = sorted(f for f in os.listdir("/boot") if f.startswith("vmlinuz-"))
    if not kernels or not os.path.exists("/bin/busybox"):
        return None
    version = kernels[-1][len("vmlinuz-"):]
    e1000 = f"/lib/modules/{version}/kernel/drivers/net/ethernet/intel/e1000/e1000.ko"
    if not os.path.exists(e1000):
        return None
    init = ("#!/bin/busybox sh\n"
            "/bin/busybox mkdir -p /proc /sys /dev\n"
            "/bin/busybox --install -s /bin\n"
            "mount -t proc proc /proc\n"
            "insmod /e1000.ko\n"
            "ifconfig lo 127.0.0.1 up\n"
            "ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up\n"
            "httpd -p 80 -h /www\n"
            f"echo {READY.decode()}\n"
            "exec sh\n").encode()
    files = [("bin", 0o040755, b""), ("www", 0o040755, b""), ("init", 0o100755, init)]
    with open("/bin/busybox", "rb") as f:
        files.append(("bin/busybox", 0o100755, f.read()))
    with open(e1000, "rb") as f:
        files.append(("e1000.ko", 0o100644, f.read()))
    files += [("www/index.html", 0o100644, small), ("www/s32768", 0o100644, BIG)]
    initrd = os.path.join(tmp, "initrd.cpio")
    with open(initrd, "wb") as f:
        f.write(newc_archive(files))
    return os.path.join("/boot", kernels[-1]), initrd


def run_linux(runs):
    import ferrow_host
    with tempfile.TemporaryDirectory() as tmp:
        guest = linux_guest(tmp, ferrow_host.DEFAULT_PAGE)
        if guest is None:
            print("ferrow_http: no Linux kernel with e1000.ko, or no busybox: Linux side skipped")
            return None
        kernel, initrd = guest
        port = ferrow_host.free_port()
        extra = ["-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet"]
        nic = ("e1000", [f"hostfwd=tcp:127.0.0.1:{port}-:80"])
        with Machine(image=None, name="bench-linux-httpd", kvm=False, extra_args=extra, nic=nic) as m:
            m.expect(READY + b"\r\n", timeout=300)
            return measure(port, ["/", "/s32768"], runs)


def run_kestrin(build, runs):
    import ferrow_host
    import test_console
    import test_ferrow
    with tempfile.TemporaryDirectory() as tmp:
        data = test_console.disk(tmp, "data.img", test_console.DATA_BYTES)
        image = os.path.join(build, "kestrin.img")
        test_ferrow.prepare_service(tmp, data, image, {
            "default/www/size/s32768": BIG,
            "default/www/hello.gsh": ferrow_host.FILES["default/www/hello.gsh"]})
        port = ferrow_host.free_port()
        nic = ("e1000", [f"hostfwd=tcp:127.0.0.1:{port}-:80"])
        with Machine(image=image, disks=[data], nic=nic, name="bench-ferrow", kvm=False) as m:
            c = test_console.Console(m)
            c.boot()
            c.login("root")
            test_ferrow.start_service(c, m)
            res = measure(port, ["/", "/size/s32768", "/hello.gsh"], runs)
            w = subprocess.run(["wrk", "-t1", "-c4", "-d10s", f"http://127.0.0.1:{port}/"],
                               capture_output=True, text=True, timeout=120)
            print("wrk -t1 -c4 -d10s / against ferrow:\n" + w.stdout)
            errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", w.stdout)
            non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", w.stdout)
            print("wrk: errors besides closes:",
                  "none" if not non2xx and (not errors or errors.group(1) == errors.group(3) == errors.group(4) == "0")
                  else w.stdout)
            return res


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.environ.get("KEST_BUILD", "build"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--only", choices=["linux", "kestrin"])
    a = p.parse_args()
    build = os.path.abspath(a.build)
    os.environ["KEST_BUILD"] = build
    os.environ.pop("KEST_KVM", None)  # both guests under TCG
    for tool in ("ab", "wrk"):
        if not shutil.which(tool):
            print(f"ferrow_http: {tool} missing (tools/deps.sh installs it)")
            return 1
    linux = run_linux(a.runs) if a.only != "kestrin" else None
    kestrin = run_kestrin(build, a.runs) if a.only != "linux" else None
    rows = [("small page", "/", "/"), ("32 KiB file", "/size/s32768", "/s32768"), ("/hello.gsh", "/hello.gsh", None)]
    print(f"ab -n 300 -c 1, TCG, medians of {a.runs} runs (req/s):")
    for label, kpath, lpath in rows:
        k = kestrin[kpath][0] if kestrin else None
        lv = linux[lpath][0] if linux and lpath else None
        line = f"  {label:<12} ferrow {k:8.1f}" if k is not None else f"  {label:<12} ferrow      -  "
        if lv is not None:
            line += f"   busybox httpd {lv:8.1f}"
            if k is not None:
                line += f"   ratio {k / lv:.2f}"
        print(line)
    for name, res in (("ferrow", kestrin), ("busybox", linux)):
        if res:
            for path, (_, vals) in res.items():
                print(f"  {name} {path}: runs " + ", ".join(f"{v:.1f}" for v in vals))
    return 0


if __name__ == "__main__":
    sys.exit(main())
