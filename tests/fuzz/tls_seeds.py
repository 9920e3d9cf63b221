"""Seed inputs for tls_fuzz and upgrade_fuzz.

usage: tls_seeds.py tls|upgrade CORPUS_DIR
tls: a first byte (even: the harness seals what follows as handshake records of
[type][len16][content]) and plausible Certificate, CertificateVerify and
Finished messages, whole, split and packed. upgrade: HTTP responses with
trailers of each refusal's shape.
"""
import os
import struct
import sys


def hs(t, body):
    return bytes([t]) + len(body).to_bytes(3, "big") + body


def rec(inner, content):
    return bytes([inner]) + struct.pack(">H", len(content)) + content


def tls_seeds():
    point = b"\x03\x42\x00\x04" + bytes(range(64))
    der = b"\x30\x59" + b"\x30\x13" + bytes(19) + point
    cert = hs(11, b"\0" + (len(der) + 5).to_bytes(3, "big") + len(der).to_bytes(3, "big") + der + b"\0\0")
    sig = b"\x30\x44\x02\x20" + bytes([1] * 32) + b"\x02\x20" + bytes([2] * 32)
    cv = hs(15, b"\x04\x03" + struct.pack(">H", len(sig)) + sig)
    fin = hs(20, bytes(32))
    ee = hs(8, b"\0\0")
    flight = ee + cert + cv + fin
    yield b"\0" + rec(22, ee) + rec(22, cert) + rec(22, cv) + rec(22, fin)
    yield b"\0" + rec(22, flight)
    yield b"\0" + rec(22, flight[:3]) + rec(22, flight[3:90]) + rec(22, flight[90:])
    yield b"\0" + rec(21, b"\x02\x28")
    yield b"\0" + rec(22, ee + hs(20, bytes(32)))
    yield b"\x01" + bytes([22, 3, 3, 0, 5, 2, 0, 0, 1, 0])


def upgrade_seeds():
    img = bytearray(600)
    img[510:512] = b"\x55\xaa"
    for body in (bytes(img) + b"KSIG" + struct.pack("<Q", 600) + bytes(64),
                 bytes(img) + b"KSIG" + struct.pack("<Q", 601) + bytes(64),
                 bytes(img)):
        yield b"HTTP/1.0 200 OK\r\nContent-Type: x\r\n\r\n" + body
    yield b"HTTP/1.0 404 Not Found\r\nX: 200\r\n\r\n184\n"


def main():
    kind, out = sys.argv[1], sys.argv[2]
    for i, seed in enumerate(tls_seeds() if kind == "tls" else upgrade_seeds()):
        with open(os.path.join(out, f"seed{i}"), "wb") as f:
            f.write(seed)


main()
