#!/usr/bin/python3
"""Independent reader and writer of Kestrin's signed records (KMAN, KUSR, KGRN, KCLU).

Written from the record tables alone, with the standard library and Debian's
python3-cryptography for Ed25519, so it shares no code with kest_cert.

  records_reader.py check TOOL [SETTINGS GENERATED_DIR]
      makes records with the authority tool and checks them here; checks the
      generated headers against the settings file; compares this reader's
      verdicts with the tool's own check on corrupted records.
  records_reader.py vectors
      prints records signed here, for the C++ tests to reproduce byte for byte.
  records_reader.py corpus DIR
      writes those records, with the fuzzer's selector byte, as a seed corpus.
"""

import hashlib
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

MESSAGES = {
    "Malformed": "malformed certificate",
    "UnsupportedSchema": "unsupported manifest schema",
    "InvalidAuthorityKey": "invalid authority public key",
    "BadSignature": "signature does not match manifest",
    "HashMismatch": "image does not match signed hash",
}

# kind -> (magic, body size); the signature (64 bytes) follows the body.
KINDS = {
    "manifest": (b"KMAN", 76),
    "user": (b"KUSR", 72),
    "grant": (b"KGRN", 77),
    "cluster": (b"KCLU", 1069),
}


class Refused(Exception):
    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


def pad(name):
    raw = name if isinstance(name, bytes) else name.encode()
    return raw[:32].ljust(32, b"\0")


def text_of(field):
    raw = field.split(b"\0", 1)[0]
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return None


def parse_body(kind, body):
    magic, size = KINDS[kind]
    if len(body) < size or body[0:4] != magic:
        raise Refused("Malformed")
    if struct.unpack_from("<I", body, 4)[0] != 2:
        raise Refused("UnsupportedSchema")
    if kind == "manifest":
        return {"name": body[8:40], "word": struct.unpack_from("<I", body, 40)[0], "image_hash": body[44:76]}
    if kind == "user":
        return {"name": body[8:40], "hash": body[40:72]}
    if kind == "grant":
        if body[40] not in (0, 1):
            raise Refused("Malformed")
        return {"user": body[8:40], "kind": body[40], "capability": body[41:73],
                "word": struct.unpack_from("<I", body, 73)[0]}
    count = body[44]
    if count > 32:
        raise Refused("Malformed")
    slots = [body[45 + 32 * i: 77 + 32 * i] for i in range(32)]
    return {"name": body[8:40], "word": struct.unpack_from("<I", body, 40)[0], "count": count,
            "members": slots[:count], "rest": slots[count:]}


def verify(kind, key, record, image=None):
    """The check in its documented order; returns the parsed record or raises Refused."""
    size = KINDS[kind][1] + 64
    if len(record) < size:
        raise Refused("Malformed")
    body = record[:KINDS[kind][1]]
    parsed = parse_body(kind, body)
    if len(key) != 32:
        raise Refused("InvalidAuthorityKey")
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(record[len(body):size], body)
    except (InvalidSignature, ValueError):
        raise Refused("BadSignature")
    if kind == "manifest" and hashlib.sha256(image).digest() != parsed["image_hash"]:
        raise Refused("HashMismatch")
    return parsed


def pubkey(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def sign(seed, body):
    return body + Ed25519PrivateKey.from_private_bytes(seed).sign(body)


def head(kind):
    return KINDS[kind][0] + struct.pack("<I", 2)


def password_hash(prefix, name, password):
    salt = hashlib.sha256(prefix + pad(name)).digest()
    return hashlib.pbkdf2_hmac("sha256", password, salt, 50000)


def make_manifest(seed, name, image, word=1):
    return sign(seed, head("manifest") + pad(name) + struct.pack("<I", word) + hashlib.sha256(image).digest())


def make_user(seed, name, pw_hash):
    return sign(seed, head("user") + pad(name) + pw_hash)


def make_grant(seed, user, kind, capability, word=1):
    return sign(seed, head("grant") + pad(user) + bytes([kind]) + pad(capability) + struct.pack("<I", word))


def make_cluster(seed, name, members, word=1, count=None):
    slots = b"".join(pad(m) for m in members).ljust(32 * 32, b"\0")
    n = len(members) if count is None else count
    return sign(seed, head("cluster") + pad(name) + struct.pack("<I", word) + bytes([n]) + slots)


# ---------------------------------------------------------------- settings

def read_settings(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                k, v = line.split("=", 1)
                values[k.strip()] = v.strip()
    return values


def header_arrays(path):
    """name -> bytes of every `std::array<u8, N> NAME = {...}` in a generated header."""
    text = open(path).read()
    out = {}
    for m in re.finditer(r"std::array<u8, (\d+)> (\w+) = \{([^}]*)\}", text):
        data = bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", m.group(3)))
        assert len(data) == int(m.group(1)), m.group(2)
        out[m.group(2)] = data
    return out


def header_strings(path):
    text = open(path).read()
    out = {}
    for m in re.finditer(r'std::string_view (\w+) = "((?:[^"\\]|\\.|""\s*)*)";', text):
        raw = m.group(2).replace('""', "")
        out[m.group(1)] = re.sub(r"\\x([0-9a-f]{2})", lambda h: chr(int(h.group(1), 16)), raw)
    return out


BUILTIN_GRANTS = [
    ("root", "core"), ("root", "text_tools"), ("root", "iamgood"), ("root", "server_tools"),
    ("alder", "core"), ("alder", "text_tools"), ("alder", "iamgood"), ("alder", "server_tools"),
    ("birch", "core"), ("root", "lists"), ("root", "services"),
]
BUILTIN_CLUSTERS = [
    ("core", "echo cat ls mkdir mv rmdir du grep cp rm quill publish wget hauler curl glance hello gsh "
             "nslookup unzip gzip gunzip zip tar tail count xtest scp cmdlist rand_test fcache_test".split()),
    ("text_tools", ["echo", "cat", "ls"]),
    ("iamgood", ["iambad"]),
    ("lists", ["list_build", "list_get", "list_save", "tw-cmd"]),
    ("services", ["orrin", "ferrow", "delver", "tallow", "spin"]),
    ("server_tools", ["tw-cli", "tw-query"]),
]


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def check_generated(settings_path, gen_dir):
    s = read_settings(settings_path)
    hexkeys = ["authority_seed", "local_ca_seed", "store_fallback_secret", "store_recovery_key", "mnt_ssh_seed"]
    for k in hexkeys:
        check(re.fullmatch(r"[0-9a-f]{64}", s[k]) is not None, k + " is 32 bytes of lower-case hex")
    for k in ["pw_salt_prefix", "vault_enc_label", "vault_mac_label"]:
        check(len(s[k]) == 12 and s[k].isascii() and s[k].isprintable(), k + " is 12 printable ASCII bytes")
    authority = bytes.fromhex(s["authority_seed"])
    prefix = s["pw_salt_prefix"].encode()
    arrays = header_arrays(os.path.join(gen_dir, "build_settings.hpp"))
    strings = header_strings(os.path.join(gen_dir, "build_settings.hpp"))
    check(arrays["AUTHORITY_PUBKEY"] == pubkey(authority), "AUTHORITY_PUBKEY is the seed's public key")
    check(arrays["LOCAL_CA_SEED"] == bytes.fromhex(s["local_ca_seed"]), "LOCAL_CA_SEED")
    check(arrays["LOCAL_CA_PUBKEY"] == pubkey(bytes.fromhex(s["local_ca_seed"])), "LOCAL_CA_PUBKEY")
    check(arrays["PW_SALT_PREFIX"] == prefix, "PW_SALT_PREFIX")
    check(arrays["VAULT_ENC_LABEL"] == s["vault_enc_label"].encode(), "VAULT_ENC_LABEL")
    check(arrays["VAULT_MAC_LABEL"] == s["vault_mac_label"].encode(), "VAULT_MAC_LABEL")
    check(arrays["STORE_FALLBACK_SECRET"] == bytes.fromhex(s["store_fallback_secret"]), "fallback secret")
    check(arrays["STORE_RECOVERY_KEY"] == bytes.fromhex(s["store_recovery_key"]), "recovery key")
    check(strings["LOGIN_HINT_USER"] == s["hint_user"], "login hint account")
    check(strings["LOGIN_HINT_PASSWORD"] == s["hint_password"], "login hint password")
    check(all(strings["LOGIN_HINT_PASSWORD"] != s[k] for k in s if k.endswith("_password") and k != "hint_password"),
          "the login hint shows no account's real password")

    # /mnt authorized_keys: one 88-byte OpenSSH line for the mnt seed's key.
    line = strings["MNT_AUTHORIZED_KEY"]
    check(len(line) == 88 and line.endswith("\n"), "authorized_keys line is 88 bytes with a newline")
    mnt_pub = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(s["mnt_ssh_seed"])).public_key()
    expect = mnt_pub.public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH).decode()
    typ, blob, comment = line.rstrip("\n").split(" ")
    check(typ + " " + blob == expect, "authorized_keys carries the mnt seed's public key")
    check(re.fullmatch(r"\w+", comment) is not None, "one-word comment")

    key = arrays["AUTHORITY_PUBKEY"]
    recs = header_arrays(os.path.join(gen_dir, "builtin_records.hpp"))
    users = recs["USERS"]
    check(len(users) == 3 * 136, "three user records")
    for i, name in enumerate(["root", "alder", "birch"]):
        u = verify("user", key, users[136 * i: 136 * (i + 1)])
        check(u["name"] == pad(name), "user %d is %s" % (i, name))
        pw = s[name + "_password"].encode()
        check(u["hash"] == password_hash(prefix, name, pw), name + "'s hash is made from its password")
        check(u["hash"] != password_hash(prefix, name, pw + b"x"), name + " refuses another password")
    grants = recs["GRANTS"]
    check(len(grants) == 11 * 141, "eleven grant records")
    for i, (user, cap) in enumerate(BUILTIN_GRANTS):
        g = verify("grant", key, grants[141 * i: 141 * (i + 1)])
        check((g["user"], g["kind"], g["capability"], g["word"]) == (pad(user), 1, pad(cap), 1),
              "grant %d is %s -> cluster %s" % (i + 1, user, cap))
    clusters = recs["CLUSTERS"]
    check(len(clusters) == 6 * 1133, "six cluster records")
    for i, (name, members) in enumerate(BUILTIN_CLUSTERS):
        c = verify("cluster", key, clusters[1133 * i: 1133 * (i + 1)])
        check(c["name"] == pad(name) and c["word"] == 1, "cluster %d is %s" % (i + 1, name))
        check([text_of(m) for m in c["members"]] == members, name + " members in slot order")
        check(all(r == bytes(32) for r in c["rest"]), name + " unused slots are zero")
        if name == "core":
            check(len(c["members"]) == 31, "the core record lists 31 tools")


def run_tool(tool, *args):
    return subprocess.run([tool] + [a if isinstance(a, bytes) else str(a) for a in args],
                          capture_output=True, check=False)


def tool_verdict(tool, kind, key, record, image, tmp):
    rpath = os.path.join(tmp, "r.bin")
    ipath = os.path.join(tmp, "i.bin")
    open(rpath, "wb").write(record)
    args = ["verify", kind, key.hex(), rpath]
    if kind == "manifest":
        open(ipath, "wb").write(image)
        args.append(ipath)
    out = run_tool(tool, *args).stdout.decode().strip()
    return "ok" if out.startswith("ok") else out


def my_verdict(kind, key, record, image):
    try:
        verify(kind, key, record, image)
        return "ok"
    except Refused as r:
        return MESSAGES[r.reason]


def check_tool(tool):
    with tempfile.TemporaryDirectory() as tmp:
        settings = os.path.join(tmp, "settings.conf")
        # The tool writes a fresh settings file, then must keep it as it is.
        check(run_tool(tool, "settings", "--settings", settings).returncode == 0, "settings written")
        first = open(settings).read()
        check(run_tool(tool, "settings", "--settings", settings).returncode == 0, "settings kept")
        check(open(settings).read() == first, "an existing settings file is not rewritten")
        trimmed = "".join(l for l in first.splitlines(True) if not l.startswith("birch_password"))
        open(settings, "w").write(trimmed)
        run_tool(tool, "settings", "--settings", settings)
        again = read_settings(settings)
        before = read_settings_text(first)
        check(all(again[k] == v for k, v in before.items() if k != "birch_password"), "other keys unchanged")
        check(re.fullmatch(r"[a-z0-9]{16}", again["birch_password"]) is not None, "missing key added fresh")
        s = again
        authority = bytes.fromhex(s["authority_seed"])
        local = bytes.fromhex(s["local_ca_seed"])
        prefix = s["pw_salt_prefix"].encode()
        key = pubkey(authority)
        check(run_tool(tool, "pubkey", "authority", "--settings", settings).stdout.decode().strip() == key.hex(),
              "pubkey subcommand prints the seed's public key")

        image = os.path.join(tmp, "prog.elf")
        elf = b"\x7fELF" + os.urandom(3000)
        open(image, "wb").write(elf)
        out = lambda n: os.path.join(tmp, n)
        ok = lambda r, what: check(r.returncode == 0, what + ": " + r.stderr.decode())
        ok(run_tool(tool, "sign-manifest", "hello", image, out("hello.kman"), "--settings", settings), "manifest")
        ok(run_tool(tool, "record", "user", "cedar", "pw-of-cedar", out("u.bin"), "--settings", settings), "user")
        ok(run_tool(tool, "record", "service", "orrin", out("s.bin"), "--signer", "local", "--settings", settings),
           "service")
        ok(run_tool(tool, "record", "grant", "cedar", "tool", "iambad", out("g.bin"), "--settings", settings),
           "grant")
        members = ["echo", "cat", "ls", "a" * 40]
        ok(run_tool(tool, "record", "cluster", "mine", out("c.bin"), *members, "--settings", settings), "cluster")

        kman = open(out("hello.kman"), "rb").read()
        check(len(kman) == 140, "KMAN is 140 bytes")
        m = verify("manifest", key, kman, elf)
        check(m["name"] == pad("hello") and m["image_hash"] == hashlib.sha256(elf).digest(), "KMAN fields")
        check(kman == make_manifest(authority, "hello", elf, m["word"]), "KMAN equals this reader's own")

        u = open(out("u.bin"), "rb").read()
        check(len(u) == 136, "KUSR is 136 bytes")
        ur = verify("user", key, u)
        check(ur["name"] == pad("cedar") and ur["hash"] == password_hash(prefix, "cedar", b"pw-of-cedar"),
              "KUSR name and password hash")
        sv = open(out("s.bin"), "rb").read()
        sr = verify("user", pubkey(local), sv)
        check(sr["name"] == pad("orrin") and sr["hash"] == bytes(32), "service record, signed by the local CA")
        check(my_verdict("user", key, sv, None) == MESSAGES["BadSignature"], "local record refused by authority")

        g = open(out("g.bin"), "rb").read()
        check(len(g) == 141, "KGRN is 141 bytes")
        gr = verify("grant", key, g)
        check((gr["user"], gr["kind"], gr["capability"], gr["word"]) == (pad("cedar"), 0, pad("iambad"), 1),
              "KGRN fields")
        c = open(out("c.bin"), "rb").read()
        check(len(c) == 1133, "KCLU is 1133 bytes")
        cr = verify("cluster", key, c)
        check(cr["count"] == 4 and [bytes(x) for x in cr["members"]] == [pad(x) for x in members],
              "KCLU members, the long name cut to 32 bytes")
        check(all(r == bytes(32) for r in cr["rest"]), "KCLU unused slots zero")

        check_differential(tool, key, authority, elf, [("manifest", kman), ("user", u), ("grant", g),
                                                       ("cluster", c)], tmp)


def read_settings_text(text):
    path = tempfile.mktemp()
    open(path, "w").write(text)
    try:
        return read_settings(path)
    finally:
        os.unlink(path)


def check_differential(tool, key, seed, elf, records, tmp):
    """Corrupted and re-signed records: the tool's check must agree with this reader."""
    rng = random.Random(20240)
    cases = []
    for kind, rec in records:
        size = KINDS[kind][1] + 64
        cases += [(kind, key, rec), (kind, key, rec[:size - 1]), (kind, key, rec + b"\0"),
                  (kind, key[:31], rec), (kind, key + b"\0", rec), (kind, key[:31], rec[:size - 1]),
                  (kind, pubkey(os.urandom(32)), rec), (kind, b"\xff" * 31 + b"\x7f", rec)]
        body = bytearray(rec[:KINDS[kind][1]])
        for schema in (0, 1, 3):
            b = bytearray(body)
            struct.pack_into("<I", b, 4, schema)
            cases += [(kind, key, sign(seed, bytes(b))), (kind, key, bytes(b) + rec[len(body):])]
        for _ in range(12):
            b = bytearray(rec)
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
            cases.append((kind, key, bytes(b)))
    g = bytearray(records[2][1][:77])
    for kindbyte in (2, 255):
        g[40] = kindbyte
        cases.append(("grant", key, sign(seed, bytes(g))))
    c = bytearray(records[3][1][:1069])
    for count in (32, 33, 255):
        c[44] = count
        cases += [("cluster", key, sign(seed, bytes(c))), ("cluster", key, bytes(c) + bytes(64))]
    cases.append(("grant", key, records[1][1] + bytes(10)))  # a user record is no grant
    images = [elf, elf[:-1], elf + b"\0", b"", elf[:100] + bytes([elf[100] ^ 4]) + elf[101:]]
    seen = set()
    for kind, k, rec in cases:
        for image in (images if kind == "manifest" else [None]):
            mine = my_verdict(kind, k, rec, image)
            theirs = tool_verdict(tool, kind, k, rec, image, tmp)
            check(mine == theirs, "%s (%d bytes, key %d): reader says %r, tool says %r" %
                  (kind, len(rec), len(k), mine, theirs))
            seen.add(mine)
    check_names(tool, key, seed, rng, tmp)
    empty = make_manifest(seed, "empty", b"")
    check(tool_verdict(tool, "manifest", key, empty, b"", tmp) == "ok", "empty image hashed like any other")
    check(seen == {"ok"} | set(MESSAGES.values()), "every verdict was exercised: %r" % seen)


def check_names(tool, key, seed, rng, tmp):
    """Names read back as text exactly when Python's strict UTF-8 decoder accepts them."""
    pieces = [b"a", b"Z", b" ", b"\0", b"\x80", b"\xbf", b"\xc0", b"\xc2", b"\xdf", b"\xe0", b"\xed",
              b"\xef", b"\xf0", b"\xf4", b"\xf5", b"\xff", b"\xa0", b"\x90", b"\x8f", "é".encode(),
              "€".encode(), "😀".encode()]
    rpath = os.path.join(tmp, "n.bin")
    for i in range(300):
        name = b"".join(rng.choice(pieces) for _ in range(rng.randrange(1, 12)))[:32].ljust(32, b"\0")
        open(rpath, "wb").write(make_user(seed, name, bytes(32)))
        out = run_tool(tool, "verify", "user", key.hex(), rpath).stdout
        check(out.startswith(b"ok ") and out.endswith(b" service\n"), "name record verifies")
        got = out[3:-len(b" service\n")]
        want = text_of(name)
        want = b"<nameless>" if want is None else want.encode()
        check(got == want, "name %r: tool reads %r, Python %r" % (name, got, want))


def vector_records():
    """Records signed here with the RFC 8032 test 1 key."""
    seed = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
    prefix = b"KestrinSalt1"
    image = b"\x7fELF" + bytes(range(60))
    recs = {
        "MANIFEST": make_manifest(seed, "hello", image),
        "USER": make_user(seed, "alder", password_hash(prefix, "alder", b"hunter2")),
        "GRANT": make_grant(seed, "alder", 1, "core"),
        "CLUSTER": make_cluster(seed, "text_tools", ["echo", "cat", "ls"]),
    }
    return recs, image


def vectors():
    recs, _ = vector_records()
    print("// Made by tests/unit/records_reader.py vectors (Python cryptography); do not edit.")
    for name, rec in recs.items():
        print("inline const std::string_view VEC_%s_HEX =" % name)
        h = rec.hex()
        for i in range(0, len(h), 96):
            print('    "%s"' % h[i:i + 96])
        print("    ;")


def corpus(directory):
    # The fuzzer's first byte: low two bits the kind, next two the key variant (0: valid).
    recs, image = vector_records()
    for sel, name in enumerate(["MANIFEST", "USER", "GRANT", "CLUSTER"]):
        extra = image if name == "MANIFEST" else b""
        for keysel in range(4):
            with open(os.path.join(directory, "%s-%d" % (name.lower(), keysel)), "wb") as f:
                f.write(bytes([sel | keysel << 2]) + recs[name] + extra)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "corpus":
        corpus(sys.argv[2])
        return 0
    if len(sys.argv) >= 2 and sys.argv[1] == "vectors":
        vectors()
        return 0
    if len(sys.argv) < 3 or sys.argv[1] != "check":
        print(__doc__)
        return 2
    check_tool(sys.argv[2])
    if len(sys.argv) >= 5:
        check_generated(sys.argv[3], sys.argv[4])
    print("records_reader: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
