#!/usr/bin/env python3
"""Calls one bound operation of a running Kelvor.exe through its bridge, as its page does: the
page (served only to root and the desktop user) carries the bridge's secret. Prints the answer.
Usage: bridge_call.py <bridge url> <method> [<args as a JSON list>]"""
import json
import re
import sys
import urllib.request


def main():
    url, method = sys.argv[1].rstrip("/"), sys.argv[2]
    args = json.loads(sys.argv[3]) if len(sys.argv) > 3 else []
    page = urllib.request.urlopen(url + "/", timeout=30).read().decode()
    found = re.search(r'"secret"\s*:\s*"([0-9a-f]{64})"', page)
    if not found:
        sys.exit("the page carries no bridge secret")
    req = urllib.request.Request(
        url + "/bridge/call",
        data=json.dumps({"method": method, "args": args}).encode(),
        headers={"Authorization": "Bearer " + found.group(1), "Content-Type": "application/json"},
    )
    print(urllib.request.urlopen(req, timeout=60).read().decode())


main()
