#!/usr/bin/python3
"""The whole network of one card (rig P): QEMU's `-netdev socket,udp=...`
sends each frame as one UDP datagram to 127.0.0.1:PEER_PORT, and takes frames
back on CARD_PORT. Frames are made and read with scapy.

    net_peer.py MODE PEER_PORT CARD_PORT

MODE
  silent    reads every frame and answers none
  refusals  DHCP: an offer of another xid, an ACK to another MAC, a NAK
  hostile   DHCP through damaged and malformed datagrams to a lease on the
            third attempt; ARP for 10.0.2.2 and 10.0.2.3; DNS for web.test
            only after the guest has answered our ARP request, behind two
            spoofed answers; spoofed.test gets a spoofed answer only
Every frame is logged, one line each, to stdout.
"""

import socket
import sys

from scapy.all import ARP, BOOTP, DHCP, DNS, DNSQR, DNSRR, IP, UDP, Ether, raw  # noqa: E402

PEER_MAC = "52:55:0a:00:02:02"
GUEST = "10.0.2.15"
SERVER = "10.0.2.2"
DNS_SERVER = "10.0.2.3"
WEB = "10.99.0.5"


def log(*a):
    print(*a, flush=True)


class Peer:
    def __init__(self, mode, peer_port, card_port):
        self.mode = mode
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", peer_port))
        self.card = ("127.0.0.1", card_port)
        self.discovers = 0
        self.requests = 0
        self.guest_mac = None
        self.pending_dns = None  # (query frame) waiting for the guest's ARP reply

    def send(self, frame, what):
        data = raw(frame) if not isinstance(frame, (bytes, bytearray)) else bytes(frame)
        self.sock.sendto(data, self.card)
        log("sent", what, len(data))

    # ---- DHCP ----

    def dhcp_reply(self, req, msgtype, options=(), xid=None, chaddr=None, flags=0):
        b = req[BOOTP]
        opts = [("message-type", msgtype)] + list(options) + ["end"]
        pkt = (Ether(src=PEER_MAC, dst="ff:ff:ff:ff:ff:ff") / IP(src=SERVER, dst="255.255.255.255", flags=flags) /
               UDP(sport=67, dport=68) /
               BOOTP(op=2, xid=b.xid if xid is None else xid, yiaddr=GUEST, siaddr=SERVER,
                     chaddr=(b.chaddr if chaddr is None else chaddr)))
        return pkt / DHCP(options=opts)

    def good_options(self, mask=True):
        o = [("server_id", SERVER), ("router", SERVER), ("name_server", DNS_SERVER)]
        if mask:
            o.insert(1, ("subnet_mask", "255.255.255.0"))
        return o

    def junk(self, offer):
        """Damaged copies of a good offer: each must be dropped by the input checks."""
        good = bytearray(raw(offer))
        out = []

        def ip_sum(f):
            f[24:26] = b"\0\0"
            hl = (f[14] & 15) * 4
            s = sum(int.from_bytes(f[14 + i:16 + i], "big") for i in range(0, hl, 2))
            while s >> 16:
                s = (s & 0xFFFF) + (s >> 16)
            f[24:26] = (s ^ 0xFFFF).to_bytes(2, "big")

        def variant(name, change, fix=True):
            f = bytearray(good)
            change(f)
            if fix:
                ip_sum(f)
            out.append((name, f))

        variant("fragment MF", lambda f: f.__setitem__(20, 0x20))
        variant("fragment offset", lambda f: f.__setitem__(21, 0x01))
        for ihl in (0, 1, 2, 3, 4):
            variant(f"IHL {ihl}", lambda f, ihl=ihl: f.__setitem__(14, 0x40 | ihl), fix=False)
        variant("IHL 15", lambda f: f.__setitem__(14, 0x4F))
        variant("bad IP sum", lambda f: f.__setitem__(25, f[25] ^ 0xFF), fix=False)
        variant("bad UDP sum", lambda f: f.__setitem__(41, f[41] ^ 0xFF))
        variant("UDP length 7", lambda f: f.__setitem__(slice(38, 40), (7).to_bytes(2, "big")))
        variant("UDP length past the frame", lambda f: f.__setitem__(slice(38, 40), (2000).to_bytes(2, "big")))
        variant("total length past the frame",
                lambda f: f.__setitem__(slice(16, 18), (len(f) - 14 + 50).to_bytes(2, "big")))
        variant("to a multicast MAC", lambda f: f.__setitem__(slice(0, 6), bytes.fromhex("01005e000001")), fix=False)
        return out

    def on_dhcp(self, f):
        t = dict(o for o in f[DHCP].options if isinstance(o, tuple)).get("message-type")
        if t == 1:
            self.discovers += 1
            log("DISCOVER", self.discovers)
        elif t == 3:
            self.requests += 1
            log("REQUEST", self.requests)
        if self.mode == "refusals":
            if t == 1 and self.discovers == 1:
                self.send(self.dhcp_reply(f, "offer", self.good_options(), xid=f[BOOTP].xid ^ 1), "offer, other xid")
            elif t == 1:
                self.send(self.dhcp_reply(f, "offer", self.good_options()), "offer")
            elif t == 3 and self.requests == 1:
                other = bytes.fromhex("525400aabbcc") + bytes(10)
                self.send(self.dhcp_reply(f, "ack", self.good_options(), chaddr=other), "ACK to another MAC")
            elif t == 3:
                self.send(self.dhcp_reply(f, "nak", [("server_id", SERVER)]), "NAK")
        elif self.mode == "hostile":
            if t == 1 and self.discovers == 1:
                for name, frame in self.junk(self.dhcp_reply(f, "offer", self.good_options())):
                    self.send(frame, name)
                empty = bytearray(raw(self.dhcp_reply(f, "offer", self.good_options())))
                at = empty.find(b"\x63\x82\x53\x63") + 4
                empty[at:at + 3] = b"\x35\x00\x00"  # option 53 with no value, then a pad
                self.send(fix_udp(empty), "offer with an empty option 53")
            elif t == 1 and self.discovers == 2:
                past = bytearray(raw(self.dhcp_reply(f, "offer", [("server_id", SERVER)])))
                at = past.find(b"\x63\x82\x53\x63") + 4
                # Option 54 claims 64 bytes with 2 there, before any type: the walk ends with no type.
                past = past[:at] + b"\x36\x40\x0a\x00"
                self.send(fix_lengths(past), "offer with an option past the end")
            elif t == 1:
                self.send(self.dhcp_reply(f, "offer", self.good_options(), flags="DF"), "offer, DF")
            elif t == 3:
                opts = [("server_id", SERVER), (1, b"\xff\xff\x00"), ("router", SERVER),
                        ("name_server", DNS_SERVER)]
                self.send(self.dhcp_reply(f, "ack", opts, flags="DF"), "ACK, DF, a 3-byte netmask")

    # ---- ARP and DNS ----

    def on_arp(self, f):
        a = f[ARP]
        if a.op == 1 and a.pdst in (SERVER, DNS_SERVER):
            self.guest_mac = a.hwsrc
            self.send(Ether(src=PEER_MAC, dst=a.hwsrc) /
                      ARP(op=2, hwsrc=PEER_MAC, psrc=a.pdst, hwdst=a.hwsrc, pdst=a.psrc), f"ARP reply {a.pdst}")
        elif a.op == 2 and a.psrc == GUEST and self.pending_dns is not None:
            log("guest answered ARP")
            q, self.pending_dns = self.pending_dns, None
            self.answer_dns(q)

    def dns_answer(self, q, src, sport, addr):
        return (Ether(src=PEER_MAC, dst=q[Ether].src) / IP(src=src, dst=GUEST) / UDP(sport=sport, dport=q[UDP].sport) /
                DNS(id=q[DNS].id, qr=1, rd=1, ra=1, qd=q[DNS].qd,
                    an=DNSRR(rrname=q[DNS].qd.qname, type="A", ttl=60, rdata=addr)))

    def answer_dns(self, q):
        self.send(self.dns_answer(q, "10.0.2.66", 53, "10.66.66.66"), "DNS answer from another host")
        self.send(self.dns_answer(q, DNS_SERVER, 5353, "10.66.66.67"), "DNS answer from another port")
        self.send(self.dns_answer(q, DNS_SERVER, 53, WEB), "DNS answer")

    def on_dns(self, f):
        name = f[DNSQR].qname.decode()
        log("DNS query", name)
        if name == "spoofed.test.":
            self.send(self.dns_answer(f, "10.0.2.66", 53, "10.66.66.66"), "DNS answer from another host only")
        elif name == "web.test.":
            # A server checks its client's address first and answers only after the reply.
            self.pending_dns = f
            self.send(Ether(src=PEER_MAC, dst="ff:ff:ff:ff:ff:ff") /
                      ARP(op=1, hwsrc=PEER_MAC, psrc=DNS_SERVER, pdst=GUEST), "ARP who-has the guest")

    def run(self):
        while True:
            data, _ = self.sock.recvfrom(65536)
            f = Ether(data)
            log("got", f.summary())
            if self.mode == "silent":
                continue
            if f.haslayer(DHCP):
                self.on_dhcp(f)
            elif f.haslayer(ARP) and self.mode == "hostile":
                self.on_arp(f)
            elif f.haslayer(DNSQR) and self.mode == "hostile" and f[IP].dst == DNS_SERVER:
                self.on_dns(f)


def fix_lengths(f):
    """IPv4 total length, UDP length and both checksums after a cut."""
    f = bytearray(f)
    f[16:18] = (len(f) - 14).to_bytes(2, "big")
    f[38:40] = (len(f) - 34).to_bytes(2, "big")
    return fix_udp(f)


def fix_udp(f):
    pkt = Ether(bytes(f))
    del pkt[IP].chksum
    del pkt[UDP].chksum
    return raw(pkt)


if __name__ == "__main__":
    Peer(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])).run()
