#!/bin/sh
# Installs the Debian packages the build and the tests need. As root it runs
# apt-get; otherwise it prints the one line to run and fails.
set -e
PKGS="cmake ninja-build g++ binutils libgtest-dev libgmock-dev qemu-system-x86 qemu-utils
python3 python3-cryptography python3-cryptography-vectors openssl valgrind clang clang-format-14 console-setup-linux
libssl-dev openssh-client
openssh-server dropbear-bin sshpass socat curl python3-h11 apache2-utils wrk
dnsutils dnsmasq-base tcpdump nftables python3-scapy python3-dnspython"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
    echo "deps: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends $missing >/dev/null 2>&1 || {
        apt-get update >/dev/null && apt-get install -y --no-install-recommends $missing >/dev/null; }
    # openssh-server is here for /usr/sbin/sshd, which tests start on loopback
    # ports; a system-wide sshd on port 22 would answer the probe's tests instead.
    if ss -ltnH 2>/dev/null | grep -q ':22 '; then echo "deps: note: something listens on port 22"; fi
else
    echo "deps: missing packages; run:"
    echo "  sudo apt-get install -y$missing"
    exit 1
fi
