#!/usr/bin/python3
"""Identity booted in QEMU: the local authority's records on a real data disk,
their effect after a restart, and the throttle with another task running.

    test_identity.py CASE
"""

import os
import re
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "unit"))
from kqemu import Machine, await_probe, build_dir, probe_field as field, settings  # noqa: E402
import records_reader as rr  # noqa: E402
import regions_reader  # noqa: E402

BANNER = ("\nKestrin \u2014 proof of concept\n"
          "microkernel + signed /bin ramdisk. tools are loaded binaries, verified before they run.\n\n").encode()
DATA_SECTORS = 16384


def check(cond, what, text=""):
    if not cond:
        raise AssertionError(f"{what}\nCOM1 log:\n{text}")


def make_disk(dirname, name, regions=b""):
    """A raw data disk; `regions` (the three regions' sectors) placed at sector 0x2008."""
    path = os.path.join(dirname, name)
    with open(path, "wb") as f:
        f.truncate(DATA_SECTORS * 512)
        f.seek(regions_reader.FIRST * 512)
        f.write(regions)
    return path


def read_regions(path):
    with open(path, "rb") as f:
        f.seek(regions_reader.FIRST * 512)
        return f.read((0x2028 - regions_reader.FIRST) * 512)


def probe(name, disks, tag, answers=(), timeout=300):
    """One boot of the probe image: runs the probe (typing `answers` after each
    (prompt, reply) pair) and returns its COM1 text from its start line."""
    image = os.path.join(build_dir(), "kestrin-probe.img")
    with Machine(image=image, disks=list(disks), name=f"identity-{tag}") as m:
        m.expect(BANNER + b"probe> ", timeout=120)
        m.send(name.encode() + b"\r")
        m.expect(f"probe {name}: start\n".encode(), timeout=30)
        for prompt, reply in answers:
            m.expect(prompt, timeout=30)
            m.send(reply + b"\r")
        status = await_probe(m, name, timeout)
        code = m.wait_exit(timeout=30)
        text = m.output.decode(errors="replace")
        text = text[text.index(f"probe {name}: start\n"):]
        check(status == 0 and code == 1, f"probe {name}: status {status}, QEMU exit status {code}", text)
        return text


def case_issue_restart(tmp):
    s = settings()
    data = make_disk(tmp, "data.img")
    text = probe("identity_issue", [data], "issue")
    for key in ("create cedar", "create orrin", "grant cedar iambad", "passwd alder"):
        check(field(text, key) == "ok", key, text)
    check(field(text, "data disk") == "yes", "data disk", text)
    # Users and grants act from the next start; the override at once.
    check(field(text, "index cedar") == "none" and field(text, "cedar iambad") == "no", "not before restart", text)
    check(field(text, "auth alder new") == "yes", "override acts at once", text)

    # The disk's bytes, read here from the region table and verified with the local key.
    dump = read_regions(data)
    lkey = rr.pubkey(bytes.fromhex(s["local_ca_seed"]))
    prefix = s["pw_salt_prefix"].encode()
    n, slots = regions_reader.read_region(regions_reader.region_bytes(dump, b"KEUS"), b"KEUS")
    check(n == 2, "KEUS count on disk", text)
    cedar, orrin = (rr.verify("user", lkey, x) for x in slots)
    check(cedar["name"] == rr.pad("cedar") and cedar["hash"] == rr.password_hash(prefix, "cedar", b"cedar-pw"),
          "cedar's record on disk", text)
    check(orrin["name"] == rr.pad("orrin") and orrin["hash"] == bytes(32), "orrin's service record", text)
    n, slots = regions_reader.read_region(regions_reader.region_bytes(dump, b"KEGR"), b"KEGR")
    g = rr.verify("grant", lkey, slots[0])
    check(n == 1 and (g["user"], g["kind"], g["capability"]) == (rr.pad("cedar"), 0, rr.pad("iambad")),
          "grant on disk", text)
    n, slots = regions_reader.read_region(regions_reader.region_bytes(dump, b"KEPW"), b"KEPW")
    o = rr.verify("user", lkey, slots[0])
    check(n == 1 and o["hash"] == rr.password_hash(prefix, "alder", b"alder-new"), "override on disk", text)

    text = probe("identity_after", [data], "after")
    check(field(text, "index cedar") == "3" and field(text, "index orrin") == "4", "positions after restart", text)
    check(field(text, "orrin service") == "yes", "service", text)
    check(field(text, "cedar iambad") == "yes" and field(text, "cedar ls") == "no", "grant after restart", text)
    check(field(text, "auth cedar") == "yes" and field(text, "auth alder new") == "yes", "logins", text)


def case_throttle(tmp):
    text = probe("identity_throttle", [make_disk(tmp, "data.img")], "throttle")
    runs = {}
    for m in re.finditer(r"^failure (\d+): result no us (\d+) other task runs (\d+)$", text, re.M):
        runs[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
    check(sorted(runs) == [1, 2, 3], "three failures reported", text)
    # Each step yields every 100,000 of its 20,000,000 pauses: at least 200 runs of the other task per step.
    for fail, (us, other) in runs.items():
        check(other >= 200 * fail, f"failure {fail}: the other task ran only {other} times", text)
    # The growth per step is carried by the pause counts above. Wall-clock time on a loaded
    # host does not even keep its order (seen: 12.4 s, 16.8 s, 8.2 s), so it only has to
    # show that every failure really waited.
    for fail, (us, _) in runs.items():
        check(us >= 100_000, f"failure {fail} waited only {us} us", text)
    m = re.search(r"^success: result yes us (\d+) other task runs (\d+)$", text, re.M)
    check(m and int(m.group(2)) == 0, "a success does not wait", text)


CASES = {"issue-restart": case_issue_restart, "throttle": case_throttle}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        CASES[sys.argv[1]](tmp)
    print(f"test_identity {sys.argv[1]}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
