#!/usr/bin/python3
"""Disks and the /data store booted in QEMU, checked from the host.

    test_store.py CASE

Each case boots the probe image with raw disks made here, drives the store
probes, powers off, and reads the disk images back with store_reader (an
independent reader written from the layout tables, decrypting with
python3-cryptography).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kqemu import Machine, await_probe, build_dir, probe_field as field, settings  # noqa: E402
import store_reader  # noqa: E402

BANNER = ("\nKestrin \u2014 proof of concept\n"
          "microkernel + signed /bin ramdisk. tools are loaded binaries, verified before they run.\n\n").encode()
PROBE_TEXT = b"".join(b"kestrin sealed probe %04d\n" % i for i in range(200))
NO_RDRAND = ["-cpu", "qemu64"]
FALLBACK_BASE = 0x200000


def check(cond, what, text=""):
    if not cond:
        raise AssertionError(f"{what}\nCOM1 log:\n{text}")


def labels():
    s = settings()
    return s["vault_enc_label"].encode(), s["vault_mac_label"].encode()


def make_disk(dirname, name, sectors):
    path = os.path.join(dirname, name)
    with open(path, "wb") as f:
        f.truncate(sectors * 512)
    return path


def probe(name, image, disks=(), machine="pc", extra=(), snapshot=True, tag=None, timeout=240):
    """One boot: runs the probe, returns its COM1 text from its start line."""
    with Machine(image=image, disks=disks, machine=machine, extra_args=list(extra), boot_snapshot=snapshot,
                 name=f"store-{tag or name}") as m:
        m.expect(BANNER + b"probe> ", timeout=timeout)
        m.send(name.encode() + b"\r")
        m.expect(f"probe {name}: start\n".encode(), timeout=30)
        status = await_probe(m, name, timeout)
        code = m.wait_exit(timeout=30)
        text = m.output.decode(errors="replace")
        text = text[text.index(f"probe {name}: start\n"):]
        check(status == 0 and code == 1, f"probe {name}: status {status}, QEMU exit status {code}", text)
        return text


def probe_image():
    return os.path.join(build_dir(), "kestrin-probe.img")


def seal_and_read_back(image, disks, data_path, data_base=0, root_path=None, **kw):
    """Seals the probe file into slot 3, powers off, verifies it on the host and in a new boot."""
    text = probe("store_seal", image, disks, tag=kw.pop("tag", "seal"), **kw)
    check(field(text, "consistent") == "yes" and field(text, "persist") == "ok", "seal probe", text)
    enc, mac = labels()
    files, nonces = store_reader.read_store(data_path, enc, mac, data_base, root_path)
    check(files[3].get("files/probe.txt") == PROBE_TEXT, "host reader: slot 3 probe.txt differs", text)
    text = probe("store_read", image, disks, tag="read", **kw)
    check(field(text, "probe file") == "intact", "probe file after power-off", text)
    return files, nonces


def case_one_data(tmp):
    data = make_disk(tmp, "data.img", 16384)
    image = probe_image()
    first = probe("store_info", image, [data], tag="info-1")
    check(field(first, "boot").startswith("IDE primary master base 0 "), "boot volume", first)
    check(field(first, "data") == "IDE primary slave base 0 capacity 16384 backend ATA (IDE)", "data volume", first)
    check(field(first, "root") == "none found base 0 capacity 0 backend none (RAM)", "root volume", first)
    check(field(first, "dedicated") == "yes" and field(first, "store") == "disk", "store on disk", first)
    check(field(first, "fresh") == "yes" and field(first, "fresh again") == "no", "fresh key once", first)
    check(field(first, "recovery verifies") == "yes" and field(first, "provisioned") == "yes", "recovery", first)
    header = store_reader.read_sectors(data, 0, 1)
    secret, rhash, _, _ = store_reader.headers(data)
    check(secret != bytes(32) and rhash != bytes(32), "header secret and hash", first)
    check(secret != bytes.fromhex(settings()["store_fallback_secret"]), "RDRAND secret expected", first)
    # Every slot written: each image holds its three roots and nothing else.
    enc, mac = labels()
    files, _ = store_reader.read_store(data, enc, mac)
    check(all(f == {} for f in files.values()), "fresh slots hold files", first)
    second = probe("store_info", image, [data], tag="info-2")
    check(field(second, "fresh") == "no" and field(second, "store") == "disk", "provisioned twice", second)
    check(store_reader.read_sectors(data, 0, 1) == header, "header rewritten on the second boot", second)
    seal_and_read_back(image, [data], data)


def case_three_disks(tmp):
    # Probe order: primary slave, secondary master, secondary slave.
    a = make_disk(tmp, "a.img", 20000)
    root = make_disk(tmp, "root.img", 2048)
    data = make_disk(tmp, "data.img", 40000)
    image = probe_image()
    text = probe("store_info", image, [a, root, data], tag="info-3")
    check(field(text, "data") == "IDE secondary slave base 0 capacity 40000 backend ATA (IDE)", "data role", text)
    check(field(text, "root") == "IDE secondary master base 0 capacity 2048 backend ATA (IDE)", "root role", text)
    check(field(text, "fresh") == "yes", "fresh", text)
    check(store_reader.read_sectors(a, 0, 16) == bytes(16 * 512), "the middle disk was written", text)
    _, _, dh, rh = store_reader.headers(data, 0, root)
    check(rh is not None and dh[12:76] == bytes(64), "secret on the root disk only", text)
    # Slot 16 lives on root sectors 1..417; its place on the data disk stays empty.
    check(store_reader.read_sectors(data, 6673, 417) == bytes(417 * 512), "slot 16 written to the data disk", text)
    img = store_reader.slot_image(data, 16, 0, root)
    check(store_reader.parse_node(img, 0)["name"] == b"files", "slot 16 image on the root disk", text)
    seal_and_read_back(image, [a, root, data], data, 0, root)


def case_q35(tmp):
    # The boot disk is the AHCI disk; /data sits 0x200000 sectors into it.
    image = os.path.join(tmp, "boot.img")
    subprocess.run(["cp", "--sparse=always", probe_image(), image], check=True)
    kw = dict(machine="q35", snapshot=False)
    text = probe("store_info", image, tag="q35-info", **kw)
    check(field(text, "data") == "AHCI/SATA base 2097152 capacity 0 backend AHCI (SATA)", "AHCI data volume", text)
    check(field(text, "boot").startswith("none found") and field(text, "root").startswith("none found"),
          "no boot or root volume with AHCI", text)
    check(field(text, "fresh") == "yes" and field(text, "store") == "disk", "provisioned", text)
    store_reader.headers(image, FALLBACK_BASE)
    again = probe("store_info", image, tag="q35-info-2", **kw)
    check(field(again, "fresh") == "no", "q35 provisioned twice", again)
    seal_and_read_back(image, [], image, FALLBACK_BASE, tag="q35-seal", **kw)


def case_no_rdrand(tmp):
    data = make_disk(tmp, "data.img", 16384)
    image = probe_image()
    kw = dict(extra=NO_RDRAND)
    text = probe("store_info", image, [data], tag="nordrand-info", **kw)
    check(field(text, "fresh") == "yes", "fresh", text)
    s = settings()
    secret, rhash, _, _ = store_reader.headers(data)
    check(secret == bytes.fromhex(s["store_fallback_secret"]), "fallback secret not used", text)
    import hashlib
    check(rhash == hashlib.sha256(bytes.fromhex(s["store_recovery_key"])).digest(), "fallback recovery", text)
    _, nonces = seal_and_read_back(image, [data], data, tag="nordrand-seal", **kw)
    run1 = {n[8:12] for n in nonces[3]}
    check(run1 == {(1).to_bytes(4, "little")}, f"first run value {run1}", text)
    # Seal again in a new start: the run value moves past the one on disk.
    seal_and_read_back(image, [data], data, tag="nordrand-seal-2", **kw)
    _, nonces = store_reader.read_store(data, *labels())
    run2 = {n[8:12] for n in nonces[3]}
    check(run2 == {(2).to_bytes(4, "little")}, f"second run value {run2}", text)
    check(all(n[:8] in (b"\1" + bytes(7), b"\2" + bytes(7)) for n in nonces[3]), "counter bytes", text)


def case_small_data(tmp):
    data = make_disk(tmp, "small.img", 0x2480)
    text = probe("store_info", probe_image(), [data], tag="small")
    check(field(text, "data") == "none found base 0 capacity 0 backend none (RAM)", "small disk used", text)
    check(field(text, "store") == "memory" and field(text, "fresh") == "no", "memory-only store", text)
    check(re.search(r"log: +\d+ disk: IDE primary slave has 9344 sectors, too few for /data", text),
          "decision not logged", text)
    check(store_reader.read_sectors(data, 0, 16) == bytes(16 * 512), "small disk written", text)


CASES = {"one-data": case_one_data, "three-disks": case_three_disks, "q35": case_q35,
         "no-rdrand": case_no_rdrand, "small-data": case_small_data}


def main():
    case = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix=f"store-{case}-", dir=build_dir())
    try:
        CASES[case](tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{case}: ok")


if __name__ == "__main__":
    main()
