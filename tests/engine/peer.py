"""Both ends of the engine lab's traffic.

serve SIDE LOG ADDR...: TCP and UDP servers on port 7000 of each address; every flow's first
    line (its tag) is appended to LOG and answered with "SIDE TAG"; TCP then echoes lines.
tcp TAG ADDR / udp TAG ADDR: one flow; prints the answer.
child TAG ADDR HELPER: runs HELPER (another executable) as a child doing "tcp TAG ADDR".
hold TAG ADDR: a TCP flow that keeps sending a line every 50 ms; prints the answer, then
    "closed" once the flow is ended from elsewhere.
ctl ADDR SECRET METHOD PATH [BODY]: one controller request; prints the status, then the body.
many COUNT PREFIX ADDR: COUNT short flows, alternating TCP and UDP; prints one answer a line.
"""
import os
import socket
import subprocess
import sys
import threading
import time

PORT = 7000


def serve(side, log, addrs):
    lock = threading.Lock()

    def record(tag):
        with lock, open(log, "a") as f:
            f.write(tag + "\n")

    def tcp_conn(c):
        with c:
            f = c.makefile("rwb", buffering=0)
            tag = f.readline().decode().strip()
            record("tcp " + tag)
            c.sendall(f"{side} {tag}\n".encode())
            for line in f:
                c.sendall(line)

    def tcp_loop(addr):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, PORT))
        s.listen(512)
        while True:
            c, _ = s.accept()
            threading.Thread(target=tcp_conn, args=(c,), daemon=True).start()

    def udp_loop(addr):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, PORT))
        while True:
            data, peer = s.recvfrom(2048)
            tag = data.decode().strip()
            record("udp " + tag)
            s.sendto(f"{side} {tag}\n".encode(), peer)

    for a in addrs:
        threading.Thread(target=tcp_loop, args=(a,), daemon=True).start()
        threading.Thread(target=udp_loop, args=(a,), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


def tcp(tag, addr):
    with socket.create_connection((addr, PORT), timeout=5) as s:
        s.sendall((tag + "\n").encode())
        return s.makefile().readline().strip()


def udp(tag, addr):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1)
        for _ in range(3):
            s.sendto((tag + "\n").encode(), (addr, PORT))
            try:
                return s.recv(2048).decode().strip()
            except socket.timeout:
                continue
        return "no answer"


def hold(tag, addr):
    s = socket.create_connection((addr, PORT), timeout=5)
    s.sendall((tag + "\n").encode())
    f = s.makefile()
    print(f.readline().strip(), flush=True)
    try:
        while True:
            s.sendall(b"ping\n")
            if not f.readline():
                break
            time.sleep(0.05)
    except OSError:
        pass
    print("closed", flush=True)


def ctl(addr, secret, method, path, body=None):
    import urllib.error
    import urllib.request
    req = urllib.request.Request(f"http://{addr}{path}", method=method,
                                 data=body.encode() if body else None)
    if secret:
        req.add_header("Authorization", "Bearer " + secret)
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def main():
    cmd = sys.argv[1]
    if cmd == "serve":
        serve(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif cmd == "tcp":
        print(tcp(sys.argv[2], sys.argv[3]))
    elif cmd == "udp":
        print(udp(sys.argv[2], sys.argv[3]))
    elif cmd == "child":
        helper = sys.argv[4]
        out = subprocess.run([helper, os.path.abspath(__file__), "tcp", sys.argv[2], sys.argv[3]],
                             capture_output=True, text=True, timeout=20)
        print(out.stdout.strip())
    elif cmd == "hold":
        hold(sys.argv[2], sys.argv[3])
    elif cmd == "ctl":
        status, body = ctl(*sys.argv[2:])
        print(status)
        print(body)
    elif cmd == "many":
        for i in range(int(sys.argv[2])):
            tag = f"{sys.argv[3]}-{i}"
            try:
                print(tcp(tag, sys.argv[4]) if i % 2 == 0 else udp(tag, sys.argv[4]), flush=True)
            except OSError as e:
                print(f"error {tag} {e}", flush=True)


main()
