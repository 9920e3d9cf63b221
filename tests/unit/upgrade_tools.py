"""The build authority's upgrade tools checked with Python's cryptography: the
update server's pin and key file derived from update_server_seed, a release's
settings that carry only the pin, upgrade trailers from sign-upgrade (and from
another settings file), and kest-mkimage --region-out.

usage: upgrade_tools.py AUTHORITY MKIMAGE SETTINGS BUILD_DIR
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519

AUTHORITY, MKIMAGE, SETTINGS, BUILD = sys.argv[1:5]


def settings(path):
    out = {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


def tool(*args):
    return subprocess.run([AUTHORITY, *args], check=True, capture_output=True, text=True).stdout


def point(private):
    return private.public_key().public_bytes(serialization.Encoding.X962,
                                             serialization.PublicFormat.UncompressedPoint)


def check_pin_and_key(s, work):
    seed = int(s["update_server_seed"], 16)
    want = point(ec.derive_private_key(seed, ec.SECP256R1()))
    got = bytes.fromhex(tool("pubkey", "update-server", "--settings", SETTINGS).strip())
    assert got == want, (got.hex(), want.hex())
    key_file = os.path.join(work, "k.pem")
    tool("update-server-key", key_file, "--settings", SETTINGS)
    assert os.stat(key_file).st_mode & 0o077 == 0, "the key file is readable by others"
    key = serialization.load_pem_private_key(open(key_file, "rb").read(), None)
    assert key.private_numbers().private_value == seed
    assert point(key) == want
    # The build's copy is the same key.
    built = serialization.load_pem_private_key(open(os.path.join(BUILD, "update_server_key.pem"), "rb").read(), None)
    assert point(built) == want


def check_release_settings(s, work):
    rel = os.path.join(work, "release.conf")
    pin = point(ec.generate_private_key(ec.SECP256R1()))
    with open(rel, "w", encoding="utf-8") as f:
        for k, v in s.items():
            if k != "update_server_seed":
                f.write(f"{k} = {v}\n")
        f.write(f"update_server_pin = {pin.hex()}\n")
    out = os.path.join(work, "gen")
    tool("generate", "--settings", rel, "--out", out)
    assert "update_server_seed" not in open(rel, encoding="utf-8").read(), "a seed was added to a release's settings"
    header = open(os.path.join(out, "build_settings.hpp"), encoding="utf-8").read()
    body = header.split("UPDATE_SERVER_PIN = {", 1)[1].split("}", 1)[0]
    assert bytes(int(x, 16) for x in body.replace("\n", "").split(",") if x.strip()) == pin
    assert tool("pubkey", "update-server", "--settings", rel).strip() == pin.hex()
    key_file = os.path.join(work, "none.pem")
    tool("update-server-key", key_file, "--settings", rel)
    assert not os.path.exists(key_file)
    with open(rel, "a", encoding="utf-8") as f:
        f.write("update_server_pin = 05" + "00" * 64 + "\n")
    r = subprocess.run([AUTHORITY, "generate", "--settings", rel, "--out", out], capture_output=True, text=True)
    assert r.returncode != 0 and "update_server_pin" in r.stderr


def check_sign_upgrade(s, work):
    region = os.path.join(work, "region")
    data = os.urandom(3000)
    open(region, "wb").write(data)
    public = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(s["authority_seed"])).public_key()
    other_settings = os.path.join(work, "other.conf")
    for conf, valid in ((SETTINGS, True), (other_settings, False)):
        out = os.path.join(work, "signed")
        tool("sign-upgrade", region, out, "--settings", conf)
        body = open(out, "rb").read()
        assert body[:3000] == data and body[3000:3004] == b"KSIG" and len(body) == 3076
        assert struct.unpack("<Q", body[3004:3012])[0] == 3000
        try:
            public.verify(body[3012:], hashlib.sha256(data).digest())
            ok = True
        except InvalidSignature:
            ok = False
        assert ok == valid, conf


def check_region_out(work):
    boot = os.path.join(BUILD, "boot")
    args = [MKIMAGE, "--mbr", os.path.join(boot, "mbr.bin"), "--stage2", os.path.join(boot, "stage2.bin"),
            "--kernel", os.path.join(BUILD, "kestrin.img.kernel")]
    region = os.path.join(work, "r.bin")
    image = os.path.join(work, "i.img")
    subprocess.run(args + ["--region-out", region], check=True)
    assert not os.path.exists(image)
    subprocess.run(args + ["-o", image], check=True)
    r = open(region, "rb").read()
    assert len(r) % 512 == 0 and r[510:512] == b"\x55\xaa"
    assert os.path.getsize(image) > len(r)  # the sparse disk image, data volume included
    with open(image, "rb") as f:
        assert f.read(len(r)) == r
    # The build's own region is the start of its boot image.
    built = open(os.path.join(BUILD, "kestrin.region"), "rb").read()
    with open(os.path.join(BUILD, "kestrin.img"), "rb") as f:
        assert len(built) % 512 == 0 and f.read(len(built)) == built


def main():
    s = settings(SETTINGS)
    work = tempfile.mkdtemp()
    try:
        check_pin_and_key(s, work)
        check_release_settings(s, work)
        check_sign_upgrade(s, work)
        check_region_out(work)
    finally:
        shutil.rmtree(work)
    print("ok")


main()
