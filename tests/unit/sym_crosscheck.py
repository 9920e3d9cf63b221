#!/usr/bin/python3
"""kest_cert's SHA-256, HMAC, PBKDF2, HKDF, ChaCha20, AES-128-CTR and AES-128-GCM
on random inputs, compared with Python's cryptography package (OpenSSL inside).

    sym_crosscheck.py PATH/TO/kest_sym_tool [--cases N] [--seed S]
"""

import argparse
import os
import random
import subprocess
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def h(b):
    return b.hex() if b else "-"


def sha256(m):
    d = hashes.Hash(hashes.SHA256())
    d.update(m)
    return d.finalize()


def hmac_sha256(k, m):
    x = hmac.HMAC(k, hashes.SHA256())
    x.update(m)
    return x.finalize()


def chacha(key, nonce, counter, m):
    c = Cipher(algorithms.ChaCha20(key, counter.to_bytes(4, "little") + nonce), mode=None).encryptor()
    return c.update(m)


def ctr(key, block, m):
    c = Cipher(algorithms.AES(key), modes.CTR(block)).encryptor()
    out = c.update(m)
    chunks = (len(m) + 15) // 16
    nxt = (int.from_bytes(block, "big") + chunks) % (1 << 128)
    return out, nxt.to_bytes(16, "big")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--cases", type=int, default=300)
    ap.add_argument("--seed", type=int, default=int.from_bytes(os.urandom(4), "little"))
    args = ap.parse_args()
    print(f"seed {args.seed} (replay with --seed {args.seed})", flush=True)
    rng = random.Random(args.seed)
    rb = lambda n: bytes(rng.getrandbits(8) for _ in range(n))  # noqa: E731
    size = lambda: rng.choice([0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 127, 128, 129, rng.randrange(0, 1500)])  # noqa: E731

    requests, expected = [], []

    def ask(line, want):
        requests.append(line)
        expected.append(want)

    for _ in range(args.cases):
        m = rb(size())
        ask(f"sha256 {h(m)}", sha256(m).hex())
        k = rb(rng.choice([0, 1, 32, 63, 64, 65, 100, 200]))
        ask(f"hmac {h(k)} {h(m)}", hmac_sha256(k, m).hex())
        key, nonce, counter = rb(32), rb(12), rng.randrange(0, 1 << 31)
        ask(f"chacha {h(key)} {h(nonce)} {counter} {h(m)}", h(chacha(key, nonce, counter, m)))
        akey, block = rb(16), rb(16)
        out, nxt = ctr(akey, block, m)
        ask(f"ctr {h(akey)} {h(block)} {h(m)}", f"{h(out)} {h(nxt)}")
        gnonce, aad = rb(12), rb(rng.choice([0, 5, 13, 16, 20, rng.randrange(0, 200)]))
        sealed = AESGCM(akey).encrypt(gnonce, m, aad)
        ct, tag = sealed[:-16], sealed[-16:]
        ask(f"seal {h(akey)} {h(gnonce)} {h(aad)} {h(m)}", f"{h(ct)} {h(tag)}")
        ask(f"open {h(akey)} {h(gnonce)} {h(aad)} {h(ct)} {h(tag)}", f"ok {h(m)}")
        # One flipped bit anywhere in ciphertext, additional data or tag: refused, buffer kept.
        parts = [bytearray(ct), bytearray(aad), bytearray(tag)]
        choices = [i for i, p in enumerate(parts) if p]
        which = rng.choice(choices)
        bit = rng.randrange(8 * len(parts[which]))
        parts[which][bit // 8] ^= 1 << (bit % 8)
        bct, baad, btag = (bytes(p) for p in parts)
        ask(f"open {h(akey)} {h(gnonce)} {h(baad)} {h(bct)} {h(btag)}", f"fail {h(bct)}")
    # Counter blocks about to carry out of their last 32 and 64 bits, and the
    # all-ones block that wraps to zero, over runs of several blocks.
    for tail in (b"\xff\xff\xff\xfd", b"\xff\xff\xff\xfe", b"\xff\xff\xff\xff",
                 b"\xff" * 7 + b"\xfe", b"\xff" * 16):
        akey, m = rb(16), rb(rng.choice([15, 16, 33, 64, 100, 200]))
        block = rb(16 - len(tail)) + tail
        out, nxt = ctr(akey, block, m)
        ask(f"ctr {h(akey)} {h(block)} {h(m)}", f"{h(out)} {h(nxt)}")
    for _ in range(max(1, args.cases // 30)):
        pw, salt, it = rb(rng.choice([0, 8, 64, 65, 90])), rb(rng.choice([0, 16, 32, 88])), rng.randrange(1, 3000)
        ask(f"pbkdf2 {h(pw)} {h(salt)} {it}",
            PBKDF2HMAC(hashes.SHA256(), 32, salt, it).derive(pw).hex())
    for _ in range(args.cases // 3):
        salt, ikm, info, n = rb(rng.choice([0, 13, 32, 80])), rb(rng.randrange(1, 80)), rb(rng.randrange(0, 256)), \
            rng.randrange(1, 255 * 32)
        ask(f"hkdf {h(salt)} {h(ikm)} {h(info)} {n}",
            HKDF(hashes.SHA256(), n, salt if salt else None, info).derive(ikm).hex())

    run = subprocess.run([args.tool], input="\n".join(requests) + "\n", capture_output=True, text=True, timeout=600)
    got = run.stdout.splitlines()
    if run.returncode != 0 or len(got) != len(requests):
        print(f"tool failed (status {run.returncode}, {len(got)} of {len(requests)} answers)\n{run.stderr}")
        return 1
    bad = [(q, w, g) for q, w, g in zip(requests, expected, got) if w != g]
    for q, w, g in bad[:5]:
        print(f"MISMATCH {q[:120]}\n  want {w[:120]}\n  got  {g[:120]}")
    print(f"seed {args.seed}: {len(requests) - len(bad)} of {len(requests)} answers agree with cryptography")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
