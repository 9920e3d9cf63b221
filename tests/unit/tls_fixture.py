"""A scripted TLS 1.3 server (TLS_AES_128_GCM_SHA256, x25519, ecdsa_secp256r1_sha256)
built from Python's cryptography primitives, for the client's edge cases that
a real server will not produce: records split or packed differently, broken
signatures and Finished, hostile ServerHellos, stalls and alerts.

usage: tls_fixture.py MODE [KEY.pem]
Listens on 127.0.0.1 on a free port, prints "PORT PINHEX" and serves one
connection in MODE. With KEY.pem the certificate carries that key; otherwise a
fresh one. After the handshake it answers one request with BODY (the env var
KEST_FIXTURE_BODY, default "hello over tls") and a close_notify alert.

Modes: normal, split, packed, ccs, scheme0804, der33zero, der33, finished_first,
bad_finished, small_order, hrr, plain_alert, big_hello, big_record, stall,
enc_alert, bad_sig, other_key, recv_split, tamper, ticket.
"""
import datetime
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + bytes([len(context)]) + context
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(secret, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def derive_secret(secret, label, transcript):
    return hkdf_expand_label(secret, label, hashlib.sha256(transcript).digest(), 32)


def keys(secret):
    return hkdf_expand_label(secret, b"key", b"", 16), hkdf_expand_label(secret, b"iv", b"", 12)


class Dir:
    def __init__(self, secret):
        self.key, self.iv = keys(secret)
        self.seq = 0

    def nonce(self):
        n = bytearray(self.iv)
        for i in range(8):
            n[4 + i] ^= (self.seq >> (56 - 8 * i)) & 0xFF
        return bytes(n)

    def seal(self, inner_type, content, tamper=False):
        header = struct.pack(">BHH", 23, 0x0303, len(content) + 1 + 16)
        ct = AESGCM(self.key).encrypt(self.nonce(), content + bytes([inner_type]), header)
        self.seq += 1
        if tamper:
            ct = ct[:-1] + bytes([ct[-1] ^ 1])
        return header + ct

    def open(self, header, payload):
        pt = AESGCM(self.key).decrypt(self.nonce(), payload, header)
        self.seq += 1
        pt = pt.rstrip(b"\0")
        return pt[-1], pt[:-1]


def hs(msg_type, body):
    return bytes([msg_type]) + len(body).to_bytes(3, "big") + body


def der_int(v, form):
    raw = v.to_bytes(32, "big")
    if form == "zero33":
        raw = b"\0" + raw  # always 33 bytes, the first a zero
    elif form == "long33":
        raw = b"\x01" + raw  # 33 bytes without a leading zero
    else:
        raw = raw.lstrip(b"\0") or b"\0"
        if raw[0] & 0x80:
            raw = b"\0" + raw
    return b"\x02" + bytes([len(raw)]) + raw


def der_sig(sig, form):
    r, s = decode_dss_signature(sig)
    body = der_int(r, form) + der_int(s, "plain")
    return b"\x30" + bytes([len(body)]) + body


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def read_record(conn):
    header = recv_exact(conn, 5)
    return header, recv_exact(conn, struct.unpack(">H", header[3:5])[0])


def parse_client_hello(msg):
    pos = 4 + 2 + 32
    sid = msg[pos + 1:pos + 1 + msg[pos]]
    pos += 1 + msg[pos]
    pos += 2 + struct.unpack(">H", msg[pos:pos + 2])[0]
    pos += 1 + msg[pos]
    end = pos + 2 + struct.unpack(">H", msg[pos:pos + 2])[0]
    pos += 2
    order, share = [], None
    while pos < end:
        etype, elen = struct.unpack(">HH", msg[pos:pos + 4])
        data = msg[pos + 4:pos + 4 + elen]
        order.append(etype)
        if etype == 0x33:
            share = data[6:38]
        pos += 4 + elen
    return sid, share, order


def certificate(key):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "update.test")])
    now = datetime.datetime(2020, 1, 1)
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
            .sign(key, hashes.SHA256()))


def pin_of(key):
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)


def serve(conn, mode, key):
    header, ch = read_record(conn)
    sid, client_share, order = parse_client_hello(ch)
    transcript = ch

    eph = x25519.X25519PrivateKey.generate()
    share = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    if mode == "small_order":
        share = bytes(32)
    key_share = struct.pack(">HHHH", 0x33, 36, 0x1D, 32) + share
    if mode == "hrr":
        key_share = struct.pack(">HHH", 0x33, 2, 0x1D)
    exts = struct.pack(">HHH", 0x2B, 2, 0x0304) + key_share
    sh_body = (struct.pack(">H", 0x0303) + os.urandom(32) + bytes([len(sid)]) + sid +
               struct.pack(">HB", 0x1301, 0) + struct.pack(">H", len(exts)) + exts)
    sh = hs(2, sh_body)
    if mode == "big_hello":
        conn.sendall(struct.pack(">BHH", 22, 0x0303, 16641) + sh + bytes(16641 - len(sh)))
        time.sleep(1)
        return
    conn.sendall(struct.pack(">BHH", 22, 0x0303, len(sh)) + sh)
    transcript += sh
    if mode in ("small_order", "hrr"):
        time.sleep(1)
        return
    if mode == "stall":
        time.sleep(30)
        return
    if mode == "plain_alert":
        conn.sendall(bytes([21, 3, 3, 0, 2, 2, 40]))
        time.sleep(1)
        return
    if mode == "big_record":
        conn.sendall(struct.pack(">BHH", 23, 0x0303, 16641) + bytes(16641))
        time.sleep(1)
        return
    if mode in ("ccs", "normal", "split", "packed"):
        conn.sendall(bytes([20, 3, 3, 0, 1, 1]))

    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(client_share))
    early = hkdf_extract(bytes(32), bytes(32))
    hs_secret = hkdf_extract(derive_secret(early, b"derived", b""), shared)
    c_hs = derive_secret(hs_secret, b"c hs traffic", transcript)
    s_hs = derive_secret(hs_secret, b"s hs traffic", transcript)
    out = Dir(s_hs)

    if mode == "enc_alert":
        conn.sendall(out.seal(21, bytes([2, 40])))
        time.sleep(5)
        return

    ee = hs(8, b"\0\0")
    cert_key = ec.generate_private_key(ec.SECP256R1()) if mode == "other_key" else key
    der = certificate(cert_key).public_bytes(serialization.Encoding.DER)
    cert = hs(11, b"\0" + (len(der) + 5).to_bytes(3, "big") + len(der).to_bytes(3, "big") + der + b"\0\0")
    cert_hash = hashlib.sha256(transcript + ee + cert).digest()
    content = b"\x20" * 64 + b"TLS 1.3, server CertificateVerify\0" + cert_hash
    signer = ec.generate_private_key(ec.SECP256R1()) if mode == "bad_sig" else key
    sig = signer.sign(content, ec.ECDSA(hashes.SHA256()))
    form = {"der33zero": "zero33", "der33": "long33"}.get(mode, "plain")
    sig = der_sig(sig, form)
    scheme = 0x0804 if mode == "scheme0804" else 0x0403
    cv = hs(15, struct.pack(">HH", scheme, len(sig)) + sig)

    msgs = [ee, cert] if mode == "finished_first" else [ee, cert, cv]
    t = transcript + b"".join(msgs)
    fin_data = hmac.new(hkdf_expand_label(s_hs, b"finished", b"", 32), hashlib.sha256(t).digest(),
                        hashlib.sha256).digest()
    if mode == "bad_finished":
        fin_data = fin_data[:7] + bytes([fin_data[7] ^ 0x40]) + fin_data[8:]
    fin = hs(20, fin_data)
    msgs.append(fin)
    t += fin

    flight = b"".join(msgs)
    if mode == "packed":
        records = [flight]
    elif mode == "split":
        # Cut inside headers and bodies: 3 bytes, then pieces of 100.
        records = [flight[:3]] + [flight[i:i + 100] for i in range(3, len(flight), 100)]
    else:
        records = msgs
    for r in records:
        conn.sendall(out.seal(22, r))

    # The client's change_cipher_spec and Finished.
    ins = Dir(c_hs)
    while True:
        header, payload = read_record(conn)
        if header[0] == 20:
            continue
        ptype, content = ins.open(header, payload)
        break
    expect = hmac.new(hkdf_expand_label(c_hs, b"finished", b"", 32), hashlib.sha256(t).digest(),
                      hashlib.sha256).digest()
    if ptype != 22 or content != hs(20, expect):
        print("client Finished wrong", file=sys.stderr, flush=True)
        return

    master = hkdf_extract(derive_secret(hs_secret, b"derived", b""), bytes(32))
    c_ap = Dir(derive_secret(master, b"c ap traffic", t))
    s_ap = Dir(derive_secret(master, b"s ap traffic", t))
    if mode == "ticket":
        conn.sendall(s_ap.seal(22, hs(4, bytes(20))))
    if mode == "recv_split":
        conn.sendall(s_ap.seal(23, b"0123456789"))
        conn.sendall(s_ap.seal(21, bytes([1, 0])))
        time.sleep(1)
        return
    header, payload = read_record(conn)
    ptype, request = c_ap.open(header, payload)
    body = os.environ.get("KEST_FIXTURE_BODY", "hello over tls").encode()
    if mode == "tamper":
        conn.sendall(s_ap.seal(23, body, tamper=True))
        time.sleep(1)
        return
    reply = b"got " + str(len(request)).encode() + b" bytes, order " + ",".join(map(str, order)).encode()
    conn.sendall(s_ap.seal(23, reply + b"\n" + body))
    conn.sendall(s_ap.seal(21, bytes([1, 0])))
    time.sleep(0.5)


def main():
    mode = sys.argv[1]
    if len(sys.argv) > 2:
        with open(sys.argv[2], "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
    else:
        key = ec.generate_private_key(ec.SECP256R1())
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)
    print(lst.getsockname()[1], pin_of(key).hex(), flush=True)
    lst.settimeout(60)
    conn, _ = lst.accept()
    with conn:
        try:
            serve(conn, mode, key)
        except (EOFError, ConnectionError):
            pass


if __name__ == "__main__":
    main()
