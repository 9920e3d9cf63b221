#!/usr/bin/python3
"""Network timing under QEMU, per card: the boot phase by phase (DHCP's share),
an empty NIC poll, a failed 20,000,000-poll wait, ping round trips to QEMU's
gateway (rig A) and ping and DNS round trips to Linux and dnsmasq in a
namespace of the benchmark's own (rig C, tests/system/netns.py). Medians of
several runs; the accelerator is printed (TCG unless KEST_KVM=1).

    bench/net_timing.py --build build [--runs 3]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "qemu"))
from kqemu import Machine, Nic, use_kvm  # noqa: E402

CARDS = ("e1000", "rtl8139", "e1000e")


def boot_phases(build, model):
    """Seconds from QEMU's start to the DHCP line, the lease, the banner and the login prompt."""
    marks = {}
    t0 = time.monotonic()
    with Machine(image=os.path.join(build, "kestrin.img"), nic=Nic(model), name=f"bench-net-{model}") as m:
        for key, text in (("dhcp start", b"dhcp: requesting a lease...\n"), ("lease", b"dhcp: IP "),
                          ("banner", b"proof of concept\n"), ("login", b"login: ")):
            m.expect(text, timeout=300)
            marks[key] = time.monotonic() - t0
    return marks


def probe(build, model, tap=None):
    nic = Nic(model, net="tap", tap=tap) if tap else Nic(model)
    with Machine(image=os.path.join(build, "kestrin-probe.img"), nic=nic, name=f"bench-net-probe-{model}") as m:
        m.expect(b"probe> ", timeout=300)
        m.send(b"net_timing\r")
        m.expect(b"net-timing: failed wait", timeout=600)
        m.expect(b"\n", timeout=60)
        return m.output.decode(errors="replace")


def field(text, pattern):
    found = re.search(pattern, text)
    return int(found.group(1)) if found else None


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    os.environ.setdefault("KEST_BUILD", build)
    accel = "KVM" if use_kvm() else "TCG"
    if a.inside:  # rig C: run by netns.py
        for model in ("e1000", "rtl8139"):
            outs = [probe(build, model, tap=os.environ["KEST_TAP"]) for _ in range(a.runs)]
            for what in ("ping", "dns"):
                mins = [field(o, rf"net-timing: {what} min (\d+) us") for o in outs]
                avgs = [field(o, rf"net-timing: {what} min \d+ us avg (\d+) us") for o in outs]
                print(f"rig C {model:8} {what:4} round trip: min {median(mins)} us, avg {median(avgs)} us "
                      f"(median of {a.runs} runs, {accel})")
        return 0
    for model in CARDS:
        phases = [boot_phases(build, model) for _ in range(a.runs)]
        keys = ("dhcp start", "lease", "banner", "login")
        med = {k: median([p[k] for p in phases]) for k in keys}
        print(f"{model:8} boot: DHCP starts {med['dhcp start']:.2f} s, lease {med['lease']:.2f} s "
              f"(DHCP {med['lease'] - med['dhcp start']:.2f} s), banner {med['banner']:.2f} s, "
              f"login {med['login']:.2f} s (median of {a.runs}, {accel})")
        outs = [probe(build, model) for _ in range(a.runs)]
        poll = median([field(o, r"empty poll (\d+) ns") for o in outs])
        wait = median([field(o, r"failed wait (\d+) ms") for o in outs])
        pmin = median([field(o, r"net-timing: ping min (\d+) us") for o in outs])
        pavg = median([field(o, r"net-timing: ping min \d+ us avg (\d+) us") for o in outs])
        print(f"{model:8} empty poll {poll} ns, failed 20,000,000-poll wait {wait} ms, "
              f"ping min {pmin} us avg {pavg} us (median of {a.runs}, {accel})")
    sys.stdout.flush()
    return subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "system", "netns.py"), sys.executable,
                           os.path.abspath(__file__), "--build", build, "--runs", str(a.runs), "--inside"]).returncode


if __name__ == "__main__":
    sys.exit(main())
