#!/usr/bin/python3
"""Self-upgrade timings in QEMU (TCG unless KEST_KVM=1): the TLS handshake (the
connecting line to "secure channel established") and the download of an 8 MiB
signed image (the pulling line to "download complete"), over TLS and plain
HTTP, on the tests' guestfwd path; medians of RUNS and their ratios, beside the
anchor of a Linux guest's BusyBox wget on the same path (8 MiB in 0.17 s, about
49 MB/s, after some 3 s of first-connection set-up).

    bench/upgrade.py --build build [--runs 5]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "qemu"))
import test_upgrade as up  # noqa: E402

WGET_ANCHOR_MBS = 49.0


def measure(tmp, runs):
    """Handshake (connect line to secure channel) and download of an 8 MiB image
    (pulling line to download complete), over TLS and plain HTTP."""
    rig = up.Rig(tmp)
    other_conf = os.path.join(tmp, "other.conf")
    subprocess.run([up.authority(), "settings", "--settings", other_conf], check=True)
    region = up.next_region()
    big = region + bytes(8 * 1024 * 1024 - len(region))
    # Signed by another authority: the download is whole, then refused, so nothing is written.
    image = up.sign(big, os.path.join(tmp, "m.img"), other_conf)
    rig.publish(release="184\n", image=image)
    with open(os.path.join(rig.www, "m.img"), "wb") as f:
        f.write(image)
    hs, tls_rate, plain_rate = [], [], []
    with up.s_server(rig.www, rig.key, rig.cert) as tls_port, up.http_server(rig.www) as port:
        with rig.machine(up.forwards(p443=tls_port, p8080=port), "upgrade-measure") as m:
            up.root_console(m)
            for _ in range(runs):
                for tls in (True, False):
                    line = "admin upgrade -y" if tls else f"admin upgrade http://{up.SERVER}:8080/m.img"
                    m.send(line.encode() + b"\r")
                    m.expect(b"(nothing is written until it is downloaded + verified)...\n", timeout=60)
                    t_pull = time.monotonic()
                    m.expect(b"  \xc2\xb7 connecting to ", timeout=60)
                    t_conn = time.monotonic()
                    if tls:
                        m.expect(b"secure channel established", timeout=120)
                        hs.append(time.monotonic() - t_conn)
                    m.expect(b"download complete (", timeout=up.PULL_TIMEOUT)
                    rate = len(image) / (time.monotonic() - t_pull) / 1e6
                    (tls_rate if tls else plain_rate).append(rate)
                    m.expect(up.R.encode(), timeout=up.PULL_TIMEOUT)
    print(f"handshake: median {statistics.median(hs) * 1000:.0f} ms over {len(hs)} runs "
          f"({', '.join(f'{x * 1000:.0f}' for x in hs)})")
    t, p = statistics.median(tls_rate), statistics.median(plain_rate)
    print(f"8 MiB over TLS: median {t:.2f} MB/s; plain: median {p:.2f} MB/s; TLS/plain {t / p:.2f}; "
          f"TLS vs the BusyBox wget anchor (49 MB/s): {t / WGET_ANCHOR_MBS:.3f}, plain: {p / WGET_ANCHOR_MBS:.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build")
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    if a.build:
        os.environ["KEST_BUILD"] = os.path.abspath(a.build)
    tmp = tempfile.mkdtemp(prefix="kest-upgrade-bench-")
    try:
        measure(tmp, a.runs)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
