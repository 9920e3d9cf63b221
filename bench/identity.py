#!/usr/bin/python3
"""Cost of the identity decisions paid on every command line and every login,
measured in the kernel under TCG (the probe image, its TSC clock).

    bench/identity.py [--build build] [--boots 3]

A data disk carries 13 local users so that u15 sits at position 15. Each boot
times every operation 7 times; the medians over all runs are printed, with
each operation's cost in units of one record verification (Ed25519) measured
in the same run.
"""

import argparse
import os
import re
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "qemu"))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
sys.path.insert(0, os.path.join(ROOT, "tests", "unit"))
from kqemu import settings  # noqa: E402
import records_reader as rr  # noqa: E402
import regions_reader  # noqa: E402
import test_identity  # noqa: E402

EXPECT = {"verify_one_user_record": "yes", "may_run_bare_birch_ls": "yes", "may_run_bare_root_ls": "yes",
          "may_run_bare_birch_tw-cli": "no", "index_position_15": "yes", "authenticate_alder": "yes"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("KEST_BUILD", os.path.join(ROOT, "build")))
    ap.add_argument("--boots", type=int, default=3)
    a = ap.parse_args()
    os.environ["KEST_BUILD"] = os.path.abspath(a.build)
    boots = a.boots
    s = settings()
    local = bytes.fromhex(s["local_ca_seed"])
    users = [rr.make_user(local, "u%02d" % i, bytes(32)) for i in range(3, 16)]
    regions = (regions_reader.build_region(b"KEUS", users) + regions_reader.build_region(b"KEGR", []) +
               regions_reader.build_region(b"KEPW", []))
    runs = {}
    with tempfile.TemporaryDirectory() as tmp:
        for b in range(boots):
            disk = test_identity.make_disk(tmp, "data%d.img" % b, regions)
            text = test_identity.probe("identity_bench", [disk], "bench-%d" % b,
                                       answers=[(b"password of alder? ", s["alder_password"].encode())])
            for m in re.finditer(r"^bench (\S+) (\d+) (yes|no)$", text, re.M):
                name, us, result = m.group(1), int(m.group(2)), m.group(3)
                if result != EXPECT[name]:
                    raise AssertionError("%s answered %s\n%s" % (name, result, text))
                runs.setdefault(name, []).append(us)
    unit = statistics.median(runs["verify_one_user_record"])
    print("identity decisions under TCG, %d boots x 7 runs, median microseconds per call" % boots)
    for name in EXPECT:
        med = statistics.median(runs[name])
        print("  %-28s %10.0f us  (%6.1f record verifications; min %d max %d)" %
              (name, med, med / unit, min(runs[name]), max(runs[name])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
