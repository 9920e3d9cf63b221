#!/usr/bin/python3
"""Store operations in the guest under TCG, on an emulated IDE data disk:
writes, appends and reads of 4 KiB and 64 KiB files, and one whole-slot
persist alone (417 sector writes). Medians over the probe's 5 runs per boot
and over the boots.

    files_qemu.py [--build build] [--boots 3]
"""

import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "qemu"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from kqemu import build_dir  # noqa: E402
from test_store import make_disk, probe, probe_image  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("KEST_BUILD", "build"))
    ap.add_argument("--boots", type=int, default=3)
    a = ap.parse_args()
    os.environ["KEST_BUILD"] = os.path.abspath(a.build)
    rows = {}
    persist = []
    tmp = tempfile.mkdtemp(prefix="files-bench-", dir=build_dir())
    try:
        for boot in range(a.boots):
            data = make_disk(tmp, f"data{boot}.img", 16384)
            text = probe("files_bench", probe_image(), [data], tag=f"files-bench-{boot}")
            for m in re.finditer(r"size (\d+) write_us (\d+) append_us (\d+) read_us (\d+) ok yes", text):
                size = int(m.group(1))
                for i, kind in enumerate(("write", "append", "read")):
                    rows.setdefault((size, kind), []).append(int(m.group(2 + i)))
            persist += [int(x) for x in re.findall(r"persist_us (\d+) ok yes", text)]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    p = statistics.median(persist)
    print(f"guest (TCG, IDE), medians of {len(persist)} runs over {a.boots} boots")
    for (size, kind), v in sorted(rows.items()):
        med = statistics.median(v)
        print(f"{size:6} B {kind:6}: {1e6 / med:8.1f} ops/s ({med:9.0f} us)"
              + (f", persist {100 * p / med:.0f}% of it" if kind != "read" else ""))
    print(f"one whole-slot persist: {p:.0f} us")


main()
