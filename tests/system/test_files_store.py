#!/usr/bin/python3
"""Files written by the running kernel, found and decrypted on the host.

    test_files_store.py CASE

The probe kernel writes, appends, moves and flushes a handle through the
store's path operations in slot 5 of a data disk; after power-off the disk
image is read by store_reader (an independent reader decrypting with
python3-cryptography), and a second boot reads the files back.
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kqemu import build_dir  # noqa: E402
import store_reader  # noqa: E402
from test_store import check, field, labels, make_disk, probe, probe_image  # noqa: E402

SLOT = 5


def pattern(n):
    return bytes((i * 31 + i // 7) & 0xFF for i in range(n))


def case_write_read(tmp):
    data = make_disk(tmp, "data.img", 16384)
    image = probe_image()
    text = probe("files_write", image, [data], tag="files-write")
    for key in ("mkdir", "write", "append", "tmp", "mv"):
        check(field(text, key) == "ok", f"{key} in the guest", text)
    check(field(text, "mnt write") == "ReadOnly", "/mnt refuses writes", text)
    check(field(text, "handle").endswith("wrote 300 size 310"), "handle write", text)
    check(field(text, "close") == "ok", "handle close", text)
    enc, mac = labels()
    files, _ = store_reader.read_store(data, enc, mac)
    mine = files[SLOT]
    check(mine.get("files/probe/paths.txt") == pattern(9100), "host reader: paths.txt", text)
    check(mine.get("files/probe/moved") == b"from tmp\n", "host reader: the moved file", text)
    check(mine.get("files/probe/handle.bin") == bytes(10) + bytes(0xA0 + i % 16 for i in range(300)),
          "host reader: the handle's write-back", text)
    check("tmp/moved" not in mine, "host reader: the move left tmp/moved", text)
    check(set(mine) == {"files/probe/paths.txt", "files/probe/moved", "files/probe/handle.bin"},
          f"host reader: slot {SLOT} holds {sorted(mine)}", text)
    check(all(f == {} for s, f in files.items() if s != SLOT), "other slots untouched", text)
    text = probe("files_read", image, [data], tag="files-read")
    check(field(text, "paths.txt") == "intact", "read back after power-off", text)
    check(field(text, "handle.bin size") == "310", "handle file size", text)
    mnt = os.path.join(os.environ.get("KEST_ROOT", os.path.join(os.path.dirname(__file__), "../..")), "mnt")
    check(field(text, "mnt size commands.txt") == str(os.path.getsize(os.path.join(mnt, "commands.txt"))),
          "/mnt size in the guest", text)


def xfer(n, seed):
    return bytes((i * seed + i // 509) & 0xFF for i in range(n))


def case_pio_dma(tmp):
    """Runs of sectors by bus-master DMA and by programmed I/O read each other's files."""
    data = make_disk(tmp, "data.img", 16384)
    image = probe_image()
    steps = [("files_xfer_pio", "no", "xfer/dma.bin", "missing"),
             ("files_xfer_dma", "yes", "xfer/pio.bin", "intact"),
             ("files_xfer_pio", "no", "xfer/dma.bin", "intact"),
             ("files_xfer_dma", "yes", "xfer/pio.bin", "intact")]
    for i, (name, dma, theirs, want) in enumerate(steps):
        text = probe(name, image, [data], tag=f"xfer-{i}")
        check(field(text, "dma") == dma, f"{name}: DMA in use", text)
        check(field(text, theirs) == want, f"{name}: {theirs}", text)
        mine = "xfer/pio.bin" if theirs == "xfer/dma.bin" else "xfer/dma.bin"
        check(field(text, f"write {mine}") == "ok", f"{name}: write", text)
    enc, mac = labels()
    files, _ = store_reader.read_store(data, enc, mac)
    check(files[7].get("files/xfer/pio.bin") == xfer(60000, 7), "host reader: pio.bin", "")
    check(files[7].get("files/xfer/dma.bin") == xfer(60000, 13), "host reader: dma.bin", "")


CASES = {"write-read": case_write_read, "pio-dma": case_pio_dma}


def main():
    case = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix=f"files-{case}-", dir=build_dir())
    try:
        CASES[case](tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{case}: ok")


if __name__ == "__main__":
    main()
