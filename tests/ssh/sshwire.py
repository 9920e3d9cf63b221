"""A small SSH-2 client written on Python's cryptography, independent of the
server's code: curve25519-sha256, ssh-ed25519, aes128-ctr, hmac-sha2-256.
Tests use it to drive the server byte by byte (known answers, hostile input)."""

import hashlib
import hmac
import os
import socket
import struct
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey, Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import serialization

VERSION = b"SSH-2.0-PyTest_1.0"


def u32(v):
    return struct.pack(">I", v)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def mpint(b):
    n = int.from_bytes(b, "big")
    if n == 0:
        return u32(0)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    if raw[0] & 0x80:
        raw = b"\0" + raw
    return string(raw)


class Reader:
    def __init__(self, data):
        self.d = data
        self.p = 0

    def byte(self):
        v = self.d[self.p]
        self.p += 1
        return v

    def u32(self):
        v = struct.unpack(">I", self.d[self.p:self.p + 4])[0]
        self.p += 4
        return v

    def string(self):
        n = self.u32()
        v = self.d[self.p:self.p + n]
        assert len(v) == n, "short string"
        self.p += n
        return v


def kexinit(cookie=None):
    cookie = cookie if cookie is not None else os.urandom(16)
    lists = ["curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
             "hmac-sha2-256", "none", "none", "", ""]
    return bytes([20]) + cookie + b"".join(string(l) for l in lists) + b"\0" + u32(0)


class Mirror:
    """The server's --fixed-rng stream: SHA-256(seed || counter) blocks."""

    def __init__(self, seed):
        self.seed = seed
        self.counter = 0
        self.buf = b""

    def take(self, n):
        while len(self.buf) < n:
            self.buf += hashlib.sha256(self.seed + struct.pack(">Q", self.counter)).digest()
            self.counter += 1
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def derive(k, h, letter, sid, n):
    return hashlib.sha256(mpint(k) + h + letter.encode() + sid).digest()[:n]


def padding_len(payload_len, block):
    pad = block - ((payload_len + 5) % block)
    if pad < 4:
        pad += block
    return pad


class Client:
    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.enc_out = self.enc_in = False
        self.seq_out = self.seq_in = 0
        self.inbuf = b""
        self.last_plain = b""  # the last packet read, decrypted, length field to padding

    # -- raw bytes --
    def send_raw(self, b):
        self.sock.sendall(b)

    def recv_exact(self, n):
        while len(self.inbuf) < n:
            c = self.sock.recv(65536)
            if not c:
                raise EOFError("connection closed")
            self.inbuf += c
        out, self.inbuf = self.inbuf[:n], self.inbuf[n:]
        return out

    def read_line(self):
        line = b""
        while not line.endswith(b"\n"):
            line += self.recv_exact(1)
        return line.rstrip(b"\r\n")

    def closed(self, wait=10):
        """True when the server closes the connection within wait seconds."""
        self.sock.settimeout(wait)
        try:
            while True:
                c = self.sock.recv(65536)
                if not c:
                    return True
        except (ConnectionResetError, EOFError):
            return True
        except socket.timeout:
            return False

    # -- packets --
    def build(self, payload, pad_bytes=None, length=None):
        block = 16 if self.enc_out else 8
        pad = padding_len(len(payload), block)
        padding = pad_bytes if pad_bytes is not None else os.urandom(pad)
        plen = length if length is not None else 1 + len(payload) + len(padding)
        return u32(plen) + bytes([len(padding)]) + payload + padding

    def send_plain_packet(self, plain, flip_mac_bit=False):
        if self.enc_out:
            mac = bytearray(hmac.new(self.mac_out, u32(self.seq_out) + plain, hashlib.sha256).digest())
            if flip_mac_bit:
                mac[5] ^= 0x10
            wire = self.enc.update(plain) + bytes(mac)
        else:
            wire = plain
        self.seq_out = (self.seq_out + 1) & 0xFFFFFFFF
        self.sock.sendall(wire)

    def send(self, payload, **kw):
        self.send_plain_packet(self.build(payload), **kw)

    def read(self):
        if self.enc_in:
            first = self.dec.update(self.recv_exact(16))
            plen = struct.unpack(">I", first[:4])[0]
            rest = self.dec.update(self.recv_exact(plen + 4 - 16))
            plain = first + rest
            mac = self.recv_exact(32)
            want = hmac.new(self.mac_in, u32(self.seq_in) + plain, hashlib.sha256).digest()
            assert mac == want, "bad MAC from server"
        else:
            head = self.recv_exact(4)
            plen = struct.unpack(">I", head)[0]
            plain = head + self.recv_exact(plen)
        self.seq_in += 1
        self.last_plain = plain
        padlen = plain[4]
        return plain[5:4 + plen - padlen]

    # -- the exchange --
    def handshake(self, mirror=None, q_c=None, secret=None):
        """Key exchange; with a mirror, every server byte is predicted and checked."""
        self.send_raw(VERSION + b"\r\n")
        self.v_s = self.read_line()
        assert self.v_s == b"SSH-2.0-KEST_0.1", self.v_s
        self.i_c = kexinit()
        self.send(self.i_c)
        self.i_s = self.read()
        assert self.i_s[0] == 20
        if mirror:
            assert self.i_s == kexinit(mirror.take(16)), "server KEXINIT bytes"
            self.expect_padding(mirror)
        priv = X25519PrivateKey.from_private_bytes(secret) if secret else X25519PrivateKey.generate()
        self.q_c = q_c if q_c is not None else raw_pub(priv)
        self.send(bytes([30]) + string(self.q_c))
        reply = self.read()
        if reply[0] != 31:
            return reply
        r = Reader(reply[1:])
        self.k_s = r.string()
        q_s = r.string()
        sig_blob = r.string()
        k = priv.exchange(X25519PublicKey.from_public_bytes(q_s))
        h = hashlib.sha256(string(VERSION) + string(self.v_s) + string(self.i_c) + string(self.i_s)
                           + string(self.k_s) + string(self.q_c) + string(q_s) + mpint(k)).digest()
        kr = Reader(self.k_s)
        assert kr.string() == b"ssh-ed25519"
        self.host_key = kr.string()
        sr = Reader(sig_blob)
        assert sr.string() == b"ssh-ed25519"
        Ed25519PublicKey.from_public_bytes(self.host_key).verify(sr.string(), h)
        if mirror:
            server_secret = mirror.take(32)
            sq = raw_pub(X25519PrivateKey.from_private_bytes(server_secret))
            assert q_s == sq, "server Q_S from its drawn secret"
            self.expect_padding(mirror)
        self.h = h
        self.k = k
        self.iv_c, self.iv_s = derive(k, h, "A", h, 16), derive(k, h, "B", h, 16)
        self.key_c, self.key_s = derive(k, h, "C", h, 16), derive(k, h, "D", h, 16)
        self.mac_out, self.mac_in = derive(k, h, "E", h, 32), derive(k, h, "F", h, 32)
        nk = self.read()
        assert nk == b"\x15", nk
        if mirror:
            self.expect_padding(mirror)
        self.send(b"\x15")
        self.enc = Cipher(algorithms.AES(self.key_c), modes.CTR(self.iv_c)).encryptor()
        self.dec = Cipher(algorithms.AES(self.key_s), modes.CTR(self.iv_s)).decryptor()
        self.enc_out = self.enc_in = True
        return None

    def expect_padding(self, mirror):
        padlen = self.last_plain[4]
        assert self.last_plain[len(self.last_plain) - padlen:] == mirror.take(padlen), "padding bytes"
        body = len(self.last_plain) - 4 - padlen
        block = 16 if self.enc_in else 8
        assert padlen == padding_len(body - 1, block), "padding length"

    def service(self):
        self.send(bytes([5]) + string("ssh-userauth"))
        return self.read()

    def password(self, user, pw):
        self.send(bytes([50]) + string(user) + string("ssh-connection") + string("password") + b"\0" + string(pw))
        return self.read()

    def open_session(self):
        self.send(bytes([90]) + string("session") + u32(7) + u32(0x200000) + u32(0x8000))
        return self.read()

    def request(self, name, extra=b"", want=True):
        self.send(bytes([98]) + u32(0) + string(name) + (b"\1" if want else b"\0") + extra)


def ed25519_blob(pub):
    return string("ssh-ed25519") + string(pub)


def openssh_pub_line(priv):
    return priv.public_key().public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH)


def wait_for(pred, timeout, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def raw_pub(private_key):
    """The 32 raw bytes of an X25519 or Ed25519 private key's public half."""
    return private_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
