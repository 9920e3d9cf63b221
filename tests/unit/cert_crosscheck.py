"""Cross-checks kest_cert's curves against Python's cryptography (OpenSSL) on
random inputs: Ed25519 keys and signatures both ways, X25519 shared secrets,
and OpenSSL-made P-256 signatures, each also with single bits flipped; P-256's
two scalar multiplications against OpenSSL's public keys, and signatures whose
point R has x >= n, which OpenSSL must accept as well.

usage: cert_crosscheck.py TOOL [--seed S]

Every input comes from one seeded generator, printed first, so a failure
replays with --seed (OpenSSL's own ECDSA nonces excepted).
"""
import argparse
import os
import random
import subprocess
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, decode_dss_signature, encode_dss_signature

RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)


RNG = random.Random()


def rand_bytes(n):
    return RNG.randbytes(n)


def h(b):
    return b.hex() if b else "-"


def flip(b, bit):
    out = bytearray(b)
    out[bit // 8] ^= 1 << (bit % 8)
    return bytes(out)


class Tool:
    """Collects commands, runs the tool once, hands back the answers in order."""

    def __init__(self, path):
        self.path = path
        self.cmds = []
        self.checks = []

    def ask(self, line, check):
        self.cmds.append(line)
        self.checks.append(check)

    def run(self):
        out = subprocess.run([self.path], input="\n".join(self.cmds) + "\n", capture_output=True, text=True,
                             check=True).stdout.split("\n")
        failures = 0
        for i, (cmd, check) in enumerate(zip(self.cmds, self.checks)):
            got = out[i] if i < len(out) else "<none>"
            problem = check(got)
            if problem:
                failures += 1
                if failures <= 20:
                    print(f"FAIL {cmd[:120]}: {problem}")
        print(f"{len(self.cmds)} answers checked, {failures} wrong")
        return failures


def expect(value):
    return lambda got: None if got == value else f"got {got}, expected {value}"


def ed25519_cases(tool, rounds):
    for i in range(rounds):
        seed = rand_bytes(32)
        msg = rand_bytes(i % 300)
        key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
        pub = key.public_key().public_bytes(**RAW)
        theirs = key.sign(msg)
        tool.ask(f"ed_pub {h(seed)}", expect(pub.hex()))

        # Ours must verify there (and, being deterministic, equal theirs).
        def check_sign(got, pub=pub, msg=msg, theirs=theirs):
            try:
                ed25519.Ed25519PublicKey.from_public_bytes(pub).verify(bytes.fromhex(got), msg)
            except (InvalidSignature, ValueError):
                return "not accepted by cryptography"
            return None if got == theirs.hex() else "differs from cryptography's signature"

        tool.ask(f"ed_sign {h(seed)} {h(msg)}", check_sign)
        tool.ask(f"ed_verify {h(pub)} {h(msg)} {h(theirs)}", expect("1"))
        bit = int.from_bytes(rand_bytes(2), "little") % 512
        tool.ask(f"ed_verify {h(pub)} {h(msg)} {h(flip(theirs, bit))}", expect("0"))
        if msg:
            tool.ask(f"ed_verify {h(pub)} {h(flip(msg, bit % (8 * len(msg))))} {h(theirs)}", expect("0"))
        tool.ask(f"ed_verify {h(flip(pub, bit % 256))} {h(msg)} {h(theirs)}", expect("0"))


def x25519_cases(tool, rounds):
    for _ in range(rounds):
        a, b = (x25519.X25519PrivateKey.from_private_bytes(rand_bytes(32)) for _ in range(2))
        a_raw = a.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                serialization.NoEncryption())
        a_pub = a.public_key().public_bytes(**RAW)
        b_pub = b.public_key().public_bytes(**RAW)
        tool.ask(f"x25519_base {h(a_raw)}", expect(a_pub.hex()))
        tool.ask(f"x25519 {h(a_raw)} {h(b_pub)}", expect(a.exchange(b.public_key()).hex()))


def p256_cases(tool, rounds, flips_every):
    for i in range(rounds):
        key = ec.derive_private_key(int.from_bytes(rand_bytes(32), "big") % (N - 1) + 1, ec.SECP256R1())
        pub = key.public_key().public_bytes(serialization.Encoding.X962,
                                            serialization.PublicFormat.UncompressedPoint)
        digest = rand_bytes(32)
        if i % 10 == 0:
            # A digest at or above n is used reduced once: sign one such value.
            digest = (N + int.from_bytes(rand_bytes(3), "big")).to_bytes(32, "big")
        r, s = decode_dss_signature(key.sign(digest, ec.ECDSA(Prehashed(hashes.SHA256()))))
        sig = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        tool.ask(f"p256_verify {h(pub)} {h(digest)} {h(sig)}", expect("1"))
        if i % 10 == 0:
            reduced = (int.from_bytes(digest, "big") - N).to_bytes(32, "big")
            tool.ask(f"p256_verify {h(pub)} {h(reduced)} {h(sig)}", expect("1"))
        if i % flips_every == 0:
            for bit in range(512):
                tool.ask(f"p256_verify {h(pub)} {h(digest)} {h(flip(sig, bit))}", expect("0"))
            for bit in range(256):
                tool.ask(f"p256_verify {h(pub)} {h(flip(digest, bit))} {h(sig)}", expect("0"))
            for bit in range(8, 520):
                tool.ask(f"p256_verify {h(flip(pub, bit))} {h(digest)} {h(sig)}", expect("0"))
        else:
            bit = int.from_bytes(rand_bytes(2), "little") % 512
            tool.ask(f"p256_verify {h(pub)} {h(digest)} {h(flip(sig, bit))}", expect("0"))


def public_xy(k):
    """x || y of k G as OpenSSL computes it (1 <= k < n), in hex."""
    pub = ec.derive_private_key(k, ec.SECP256R1()).public_key().public_numbers()
    return pub.x.to_bytes(32, "big").hex() + pub.y.to_bytes(32, "big").hex()


def p256_mul_cases(tool, rounds):
    # Scalars at the edges of signed 5-bit digits (windows of 16, carries through
    # every window), near n and 2^256, and random ones.
    sixteens = int("10000" * 51, 2)
    edges = [1, 2, 15, 16, 17, 31, 32, 33, N - 1, N - 2, N - 16, N - 17, 2**255, 2**255 + 2**254, sixteens,
             sixteens * 2 + 1, (2**256 - 1) % N, 2**256 - 1 - N]
    randoms = [int.from_bytes(rand_bytes(32), "big") % (N - 1) + 1 for _ in range(rounds)]
    for k in edges + randoms:
        tool.ask(f"p256_base {k:064x}", expect(public_xy(k)))
    tool.ask(f"p256_base {0:064x}", expect("inf"))
    tool.ask(f"p256_base {N:064x}", expect("inf"))
    # k Q = (k d) G for the key Q = d G; k may be at or above n.
    for i, k in enumerate(edges + randoms + [N, 2**256 - 1]):
        d = int.from_bytes(rand_bytes(32), "big") % (N - 1) + 1
        kd = k * d % N
        tool.ask(f"p256_wnaf {k:064x} {public_xy(d)}", expect(public_xy(kd) if kd else "inf"))


def ec_add(a, b):
    """Affine addition on P-256, None for infinity (test-side arithmetic)."""
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = (3 * a[0] * a[0] - 3) * pow(2 * a[1], -1, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def ec_mul(k, a):
    out = None
    for bit in bin(k)[2:]:
        out = ec_add(out, out)
        if bit == "1":
            out = ec_add(out, a)
    return out


def p256_high_x_cases(tool, count):
    """Signatures whose R = u1 G + u2 Q has x in [n, p), so r = x - n: R, u1 and u2
    are chosen and the key made to fit, Q = (R - u1 G) / u2. OpenSSL must accept
    each; the unreduced x as r (>= n) and a flipped bit must fail."""
    made, t = 0, 1
    while made < count:
        x, t = N + t, t + 1
        rhs = (x * x * x - 3 * x + B) % P
        y = pow(rhs, (P + 1) // 4, P)
        if y * y % P != rhs:
            continue
        u1, u2 = (int.from_bytes(rand_bytes(32), "big") % (N - 1) + 1 for _ in range(2))
        u1g = ec_mul(u1, G)
        q = ec_mul(pow(u2, -1, N), ec_add((x, y), (u1g[0], (P - u1g[1]) % P)))
        r = x - N
        s = r * pow(u2, -1, N) % N
        digest = (u1 * s % N).to_bytes(32, "big")
        key = ec.EllipticCurvePublicNumbers(q[0], q[1], ec.SECP256R1()).public_key()
        key.verify(encode_dss_signature(r, s), digest, ec.ECDSA(Prehashed(hashes.SHA256())))  # raises if wrong
        pub = b"\x04" + q[0].to_bytes(32, "big") + q[1].to_bytes(32, "big")
        sig = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        tool.ask(f"p256_verify {h(pub)} {h(digest)} {h(sig)}", expect("1"))
        tool.ask(f"p256_verify {h(pub)} {h(digest)} {h(x.to_bytes(32, 'big') + sig[32:])}", expect("0"))
        tool.ask(f"p256_verify {h(pub)} {h(digest)} {h(flip(sig, 300 + made))}", expect("0"))
        made += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--seed", type=int, default=int.from_bytes(os.urandom(4), "little"))
    args = ap.parse_args()
    print(f"seed {args.seed} (replay with --seed {args.seed})", flush=True)
    RNG.seed(args.seed)
    tool = Tool(args.tool)
    ed25519_cases(tool, 300)
    x25519_cases(tool, 200)
    p256_cases(tool, 60, 20)
    p256_mul_cases(tool, 40)
    p256_high_x_cases(tool, 4)
    sys.exit(1 if tool.run() else 0)


if __name__ == "__main__":
    main()
