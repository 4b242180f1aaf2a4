#!/usr/bin/env python3
"""Builds the built-in mainland-China address list (ipcn.txt) from Debian's tor-geoipdb data.

Output: one line of CIDR blocks joined by ";", all IPv4 blocks first, then IPv6, each range of
the source turned into the fewest blocks after merging adjacent ranges.

Usage: generate_ipcn.py [GEOIP GEOIP6 [OUT]]   (defaults: /usr/share/tor/geoip{,6}, ipcn.txt here)
"""
import ipaddress
import os
import sys


def ranges(path, parse):
    out = []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            lo, hi, cc = line.split(",")
            if cc == "CN":
                out.append((parse(lo), parse(hi)))
    out.sort()
    merged = []
    for lo, hi in out:
        if merged and int(lo) <= int(merged[-1][1]) + 1:
            if int(hi) > int(merged[-1][1]):
                merged[-1] = (merged[-1][0], hi)
        else:
            merged.append((lo, hi))
    blocks = []
    for lo, hi in merged:
        blocks.extend(str(n) for n in ipaddress.summarize_address_range(lo, hi))
    return blocks


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    geoip = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/tor/geoip"
    geoip6 = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/tor/geoip6"
    out = sys.argv[3] if len(sys.argv) > 3 else os.path.join(here, "ipcn.txt")
    v4 = ranges(geoip, lambda s: ipaddress.IPv4Address(int(s)))
    v6 = ranges(geoip6, ipaddress.IPv6Address)
    with open(out, "w", encoding="ascii") as f:
        f.write(";".join(v4 + v6))
    print(f"{out}: {len(v4)} IPv4 and {len(v6)} IPv6 blocks")


if __name__ == "__main__":
    main()
