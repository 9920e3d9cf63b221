#!/usr/bin/python3
"""Wire fixtures for the network stack's host tests, made by dnspython and
scapy (nobody here wrote them): DNS answers and queries, DHCP replies and
IPv4/UDP frames. Writes one C++ include of named byte arrays, or with
`corpus DIR` one file per fixture (the fuzzer's seeds)."""
import os
import sys

import dns.flags
import dns.message
import dns.rdatatype
import dns.rrset
from scapy.all import BOOTP, DHCP, IP, UDP, Ether, Raw, raw  # noqa: E402

MAC = "52:54:00:12:34:56"
MAC_BYTES = bytes.fromhex("525400123456")
XID = int.from_bytes(MAC_BYTES[2:], "big") ^ 0x4B455354

out = []
corpus = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "corpus" else None


def emit(name, data):
    if corpus:
        with open(os.path.join(corpus, name.lower()), "wb") as f:
            f.write(bytes(data))
    body = ", ".join("0x%02x" % b for b in data)
    out.append("inline constexpr unsigned char %s[] = {%s};\n" % (name, body))


def response(qname, rrsets, qid=0x1000, rcode=0):
    q = dns.message.make_query(qname, "A", use_edns=False)
    q.id = qid
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    for rr in rrsets:
        r.answer.append(rr)
    return r.to_wire()


def rr(name, rtype, *values):
    return dns.rrset.from_text(name, 300, "IN", rtype, *values)


# DNS: what our resolver must read.
emit("DNS_A", response("web.test.", [rr("web.test.", "A", "10.99.0.5")]))
emit("DNS_CNAME_A", response("alias.test.", [rr("alias.test.", "CNAME", "web.test."),
                                             rr("web.test.", "A", "10.99.0.5")]))
emit("DNS_NXDOMAIN", response("nope.test.", [], rcode=3))
emit("DNS_WRONG_ID", response("web.test.", [rr("web.test.", "A", "10.99.0.5")], qid=0x1001))
aaaa = bytearray(response("six.test.", [rr("six.test.", "AAAA", "fd00::5"),
                                        rr("six.test.", "A", "10.99.0.6")]))
# Turn the AAAA record into type 1: an A-typed record of 16 data bytes.
at = aaaa.find(b"\x00\x1c\x00\x01")
assert at > 26
aaaa[at:at + 2] = b"\x00\x01"
emit("DNS_A16_THEN_A", bytes(aaaa))
two = response("web.test.", [rr("web.test.", "A", "10.99.0.5", "10.99.0.7")])
emit("DNS_TRUNCATED", two[:len(two) - 20])  # ends inside the first answer
query = dns.message.make_query("web.test.", "A", use_edns=False)
query.id = 0x1000
query.flags = dns.flags.RD
emit("DNS_QUERY_WEB_TEST", query.to_wire())
assert len(query.to_wire()) == 16 + len(b"\x03web\x04test\x00")


def dhcp(msgtype, options, xid=XID, chaddr=MAC_BYTES, yiaddr="10.0.2.15", sport=67):
    opts = [("message-type", msgtype)] + options + ["end"]
    pkt = (Ether(src="52:55:0a:00:02:02", dst="ff:ff:ff:ff:ff:ff") /
           IP(src="10.0.2.2", dst="255.255.255.255") / UDP(sport=sport, dport=68) /
           BOOTP(op=2, xid=xid, yiaddr=yiaddr, chaddr=chaddr + b"\0" * 10) / DHCP(options=opts))
    return raw(pkt)


def bootp_of(frame):
    return frame[14 + 20 + 8:]


emit("DHCP_OFFER_FRAME", dhcp("offer", [("server_id", "10.0.2.2"), ("subnet_mask", "255.255.255.0"),
                                        ("router", "10.0.2.2"), ("name_server", "10.0.2.3")]))
emit("DHCP_ACK_FRAME", dhcp("ack", [("server_id", "10.0.2.2"), ("subnet_mask", "255.255.255.0"),
                                    ("router", "10.0.2.2"), ("name_server", "10.0.2.3")]))
emit("DHCP_ACK_BARE", bootp_of(dhcp("ack", [])))
emit("DHCP_ACK_TWO_ROUTERS", bootp_of(dhcp("ack", [("router", "10.0.2.9", "10.0.2.8")])))
emit("DHCP_ACK_SHORT_MASK", bootp_of(dhcp("ack", [(1, b"\xff\xff\xff")])))
emit("DHCP_NAK_FRAME", dhcp("nak", []))
emit("DHCP_OFFER_OTHER_XID", dhcp("offer", [("server_id", "10.0.2.2")], xid=XID ^ 1))
emit("DHCP_ACK_OTHER_MAC", dhcp("ack", [], chaddr=bytes.fromhex("525400aabbcc")))
emit("DHCP_ACK_ZERO_ADDR", dhcp("ack", [], yiaddr="0.0.0.0"))
emit("DHCP_OFFER_FROM_68", dhcp("offer", [("server_id", "10.0.2.2")], sport=68))

# IPv4/UDP frames with checksums scapy computed.
emit("UDP_FRAME", raw(Ether(src="52:55:0a:00:02:02", dst=MAC) / IP(src="10.0.2.3", dst="10.0.2.15") /
                      UDP(sport=53, dport=49152) / Raw(b"hello, kestrin")))
emit("UDP_FRAME_NOSUM", raw(Ether(src="52:55:0a:00:02:02", dst=MAC) / IP(src="10.0.2.3", dst="10.0.2.15") /
                            UDP(sport=53, dport=49152, chksum=0) / Raw(b"hello, kestrin")))
emit("UDP_FRAME_DF", raw(Ether(src="52:55:0a:00:02:02", dst=MAC) /
                         IP(src="10.0.2.3", dst="10.0.2.15", flags="DF") /
                         UDP(sport=53, dport=49152) / Raw(b"hello, kestrin")))
emit("UDP_FRAME_PADDED", raw(Ether(src="52:55:0a:00:02:02", dst=MAC) / IP(src="10.0.2.3", dst="10.0.2.15") /
                             UDP(sport=53, dport=49152) / Raw(b"x")) + b"\0" * 17)
emit("UDP_FRAME_OPTIONS", raw(Ether(src="52:55:0a:00:02:02", dst=MAC) /
                              IP(src="10.0.2.3", dst="10.0.2.15", options=b"\x01\x01\x01\x00") /
                              UDP(sport=53, dport=49152) / Raw(b"opt")))

if not corpus:
    sys.stdout.write("// Generated by net_fixtures.py (dnspython, scapy); do not edit.\n#pragma once\n\n" + "".join(out))
