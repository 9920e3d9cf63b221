#!/usr/bin/python3
"""The network's build settings: a value that is no dotted IPv4 address stops
kest-authority with the settings file's name, the key and the reason; a good
value reaches the generated header; a settings file without the keys gets
them appended with the test-network defaults.

    settings_net.py KEST_AUTHORITY SETTINGS_FILE
"""

import os
import re
import subprocess
import sys
import tempfile


def run(authority, settings, out):
    return subprocess.run([authority, "generate", "--settings", settings, "--out", out], capture_output=True,
                          text=True)


def with_value(text, key, value):
    line = f"{key} = {value}\n"
    if re.search(rf"^{key} *=.*$", text, re.M):
        return re.sub(rf"^{key} *=.*\n", line, text, flags=re.M)
    return text + line


def main(authority, source):
    with open(source) as f:
        base = f.read()
    bad = 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "build-settings.conf")
        out = os.path.join(tmp, "gen")
        os.makedirs(out)
        for key, value in [("net_address", "10.0.2"), ("net_netmask", "255.255.255.256"),
                           ("net_gateway", "a.b.c.d"), ("default_dns", "10.0.2.3.4"), ("net_address", "")]:
            with open(path, "w") as f:
                f.write(with_value(base, key, value))
            r = run(authority, path, out)
            want = f"build-settings.conf: value of {key} does not fit (expected a dotted IPv4 address)"
            if r.returncode == 0 or want not in r.stderr:
                print(f"{key} = {value!r}: exit {r.returncode}, stderr {r.stderr!r}")
                bad += 1
        with open(path, "w") as f:
            f.write(with_value(base, "default_dns", "010.099.000.001"))
        r = run(authority, path, out)
        header = open(os.path.join(out, "build_settings.hpp")).read() if r.returncode == 0 else ""
        if not re.search(r"DEFAULT_DNS = \{\s*0x0a, 0x63, 0x00, 0x01,?\s*\}", header, re.I):
            print(f"leading zeros: exit {r.returncode} {r.stderr!r}\n{header[-800:]}")
            bad += 1
        stripped = "".join(l for l in base.splitlines(True)
                           if not re.match(r"(net_address|net_netmask|net_gateway|default_dns) *=", l))
        with open(path, "w") as f:
            f.write(stripped)
        r = run(authority, path, out)
        text = open(path).read()
        for key, value in [("default_dns", "10.0.2.3"), ("net_address", "10.0.2.15"),
                           ("net_netmask", "255.255.255.0"), ("net_gateway", "10.0.2.2")]:
            if r.returncode != 0 or f"\n{key} = {value}\n" not in text:
                print(f"missing {key}: exit {r.returncode}, not appended as {value}")
                bad += 1
    print("settings_net: ok" if bad == 0 else f"settings_net: {bad} wrong")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
