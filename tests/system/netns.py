#!/usr/bin/python3
"""Rig C: runs a command inside a network namespace of its own (unshare -Urn)
that holds only loopback and tap0 (10.99.0.1/24), with dnsmasq on tap0 as
the LAN's DHCP and DNS server: two routers, web.test, alias.test (a CNAME of
web.test) and nothing else under test/ (--local). No traffic can leave the
namespace: it has no other interface and no route.

    netns.py COMMAND...

The command sees KEST_NETNS=1, KEST_TAP=tap0 and KEST_TAP_MAC (tap0's MAC);
dnsmasq's log is kept in <build>/test-logs/dnsmasq-<pid>.log.
"""

import os
import subprocess
import sys
import time

TAP = "tap0"
HOST_ADDR = "10.99.0.1"
GUEST_MAC = "52:54:00:12:34:56"
GUEST_ADDR = "10.99.0.15"


def sh(*args):
    subprocess.run(args, check=True)


def inside(cmd):
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "tuntap", "add", TAP, "mode", "tap")
    sh("ip", "addr", "add", f"{HOST_ADDR}/24", "dev", TAP)
    sh("ip", "link", "set", TAP, "up")
    link = subprocess.run(["ip", "-o", "link", "show", TAP], capture_output=True, text=True, check=True).stdout
    mac = link.split("link/ether ")[1].split()[0]  # /sys still shows the outer namespace
    build = os.environ.get("KEST_BUILD", ".")
    logs = os.path.join(build, "test-logs")
    os.makedirs(logs, exist_ok=True)
    log_path = os.path.join(logs, f"dnsmasq-{os.getpid()}.log")
    lease_path = os.path.join(logs, f"dnsmasq-{os.getpid()}.leases")
    dnsmasq = subprocess.Popen(
        ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
         "--user=", "--group=",  # stay root of the namespace: no setgroups in it f"--interface={TAP}", "--bind-interfaces", "--except-interface=lo",
         "--dhcp-range=10.99.0.50,10.99.0.99,255.255.255.0,1h", f"--dhcp-host={GUEST_MAC},{GUEST_ADDR}",
         f"--dhcp-option=option:router,{HOST_ADDR},10.99.0.254", f"--dhcp-option=option:dns-server,{HOST_ADDR}",
         f"--dhcp-leasefile={lease_path}", "--host-record=web.test,10.99.0.5", "--cname=alias.test,web.test",
         "--local=/test/", "--log-queries", "--log-dhcp", f"--log-facility={log_path}", "--pid-file="],
        stdin=subprocess.DEVNULL)
    time.sleep(0.5)
    if dnsmasq.poll() is not None:
        sys.exit(f"netns: dnsmasq did not start (see {log_path})")
    env = dict(os.environ, KEST_NETNS="1", KEST_TAP=TAP, KEST_TAP_MAC=mac)
    try:
        return subprocess.run(cmd, env=env).returncode
    finally:
        dnsmasq.terminate()
        dnsmasq.wait()


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    if os.environ.get("KEST_NETNS_INSIDE") == "1":
        return inside(argv[1:])
    env = dict(os.environ, KEST_NETNS_INSIDE="1")
    return subprocess.run(["unshare", "-Urn", sys.executable, os.path.abspath(__file__)] + argv[1:],
                          env=env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
