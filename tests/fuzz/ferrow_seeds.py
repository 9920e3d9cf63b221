#!/usr/bin/python3
"""Seed requests for ferrow_fuzz: a configuration, a zero byte, then the
request's pieces separated by 0x01."""
import os
import sys

SEEDS = [
    b"port = 8080\nroot = site\0GET / HTTP/1.1\r\n\r\n",
    b"\0GET /sub/a.html?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
    b"\0GET /%20../%20../server.conf HTTP/1.1\r\n\r\n",
    b"\0GET /x.gsh%20 HTTP/1.1\r\n\r\n",
    b"\0POST /p.gsh?q HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello more",
    b"\0HEAD /big.bin HTTP/1.1\r\n\r\n",
    b"\0GE\x01T / HT\x01TP/1.1\r\n\x01\r\n",
    b"index = ../server.conf\0GET /sub/ HTTP/1.1\r\n\r\n",
]

out = sys.argv[1]
for i, s in enumerate(SEEDS):
    with open(os.path.join(out, f"seed{i}"), "wb") as f:
        f.write(s)
