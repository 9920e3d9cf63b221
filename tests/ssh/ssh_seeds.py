"""Seed inputs for ssh_fuzz: one per reader, each a mode byte and plain packets."""
import os
import struct
import sys


def string(b):
    b = b.encode() if isinstance(b, str) else b
    return struct.pack(">I", len(b)) + b


def packet(payload):
    pad = 8 - ((len(payload) + 5) % 8)
    if pad < 4:
        pad += 8
    return struct.pack(">IB", 1 + len(payload) + pad, pad) + payload + bytes(pad)


def u32(v):
    return struct.pack(">I", v)


req = lambda user, method, extra: bytes([50]) + string(user) + string("ssh-connection") + string(method) + extra
key = bytes(range(1, 33))
blob = string("ssh-ed25519") + string(key)
seeds = {
    "packets": bytes([0]) + packet(b"\x05abc") + packet(b"") + packet(bytes(300)),
    "auth": bytes([2]) + packet(bytes([5]) + string("ssh-userauth")) + packet(req("alder", "none", b""))
    + packet(req("alder", "publickey", b"\0" + string("ssh-ed25519") + string(blob)))
    + packet(req("alder", "publickey", b"\1" + string("ssh-ed25519") + string(blob)
                 + string(string("ssh-ed25519") + bytes(64))))
    + packet(req("alder", "password", b"\0" + string("pw"))),
    "shell": bytes([3]) + packet(bytes([90]) + string("session") + u32(1) + u32(100) + u32(50))
    + packet(bytes([98]) + u32(0) + string("env") + b"\1" + string("A") + string("B"))
    + packet(bytes([98]) + u32(0) + string("pty-req") + b"\1" + string("xterm") + u32(100) + u32(40))
    + packet(bytes([98]) + u32(0) + string("shell") + b"\1")
    + packet(bytes([94]) + u32(0) + string("whoami\rquill\rx"))
    + packet(bytes([93]) + u32(0) + u32(1000)) + packet(bytes([80]) + string("keepalive") + b"\1")
    + packet(bytes([94]) + u32(0) + string("exit\r")),
    "exec": bytes([3]) + packet(bytes([90]) + string("session") + u32(1) + u32(10) + u32(4))
    + packet(bytes([98]) + u32(0) + string("exec") + b"\1" + string("print ##LOAD## ##MEM##"))
    + packet(bytes([93]) + u32(0) + u32(100000)),
    "keys": bytes([4]) + b"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g x\n",
    "kex": bytes([5]) + b"SSH-2.0-x\r\n" + packet(bytes([20]) + bytes(16) + b"".join(string("a") for _ in range(10))
                                              + bytes(5)) + packet(bytes([30]) + string(bytes(range(32)))),
    "probe": bytes([6]) + b"SSH-2.0-x\r\n" + packet(bytes([20]) + bytes(40))
    + packet(bytes([31]) + string(blob) + string(bytes(32)) + string(string("ssh-ed25519") + bytes(64))),
}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
