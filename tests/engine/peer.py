"""Both ends of the engine lab's traffic.

serve SIDE LOG ADDR...: TCP and UDP servers on port 7000 of each address; every flow's first
    line (its tag) is appended to LOG and answered with "SIDE TAG"; TCP then echoes lines.
tcp TAG ADDR / udp TAG ADDR: one flow; prints the answer.
child TAG ADDR HELPER: runs HELPER (another executable) as a child doing "tcp TAG ADDR".
udpfrom TAG ADDR PORT: one UDP flow from local port PORT.
reuse TAG ADDR OTHER OTHERTAG: a UDP flow, then OTHER (another executable) doing "udpfrom
    OTHERTAG ADDR" from the same port once the first socket is closed; prints both answers.
big TAG ADDR SIZE: one datagram of SIZE bytes; prints "SIDE TAG whole" when it arrived whole and
    an answer as big came back.
oneshots COUNT ADDR PORT: COUNT datagrams, each from a new socket to its own port from PORT on.
syn ADDR PORT: a bare TCP SYN from a raw socket, never completed.
steal LADDR LPORT FIRST COUNT: connects to LADDR:LPORT from source ports FIRST.. in turn;
    prints the first answer, or "refused".
hold TAG ADDR: a TCP flow that keeps sending a line every 50 ms; prints the answer, then
    "closed" once the flow is ended from elsewhere.
dns SIDE ANSWER LOG ADDR: a DNS responder on ADDR port 53 answering every A query with ANSWER
    and every AAAA query with ::1; records "dns NAME TYPE" in LOG.
query SERVER NAME TYPE: one DNS query (TYPE 1 or 28); prints the addresses, "empty" or
    "no answer".
rtt COUNT ADDR: COUNT one-byte round trips on one TCP flow; prints the median in microseconds.
udprtt COUNT ADDR: the same with small datagrams on one UDP flow.
ttfb COUNT ADDR: COUNT new TCP flows; prints the median time to the answer in microseconds.
open COUNT ADDR: opens COUNT TCP flows, prints "ready" and holds them until killed.
ctl ADDR SECRET METHOD PATH [BODY]: one controller request; prints the status, then the body.
http|tls|quic|quic2 HOST ADDR: a flow whose first bytes name HOST (quic2: a ClientHello over
    two Initials in two datagrams); prints the side that answered.
bulk TAG ADDR MB: sends MB megabytes of random bytes on one TCP flow (a TAG starting with
    "bulk" is echoed as it comes) and reads them back; prints "SIDE TAG intact" when every
    byte came back in order.
udpgso TAG ADDR: three datagrams handed to the system in one send (UDP segmentation); prints
    the sorted answers.
flows COUNT PREFIX ADDR CTL SECRET SELECTOR: COUNT short flows, alternating TCP and UDP; with a
    SELECTOR other than "-" it switches that selector between "games" and "normal" every 10
    flows. Prints "TAG SIDE-EXPECTED SIDE-ANSWERED" a line.
"""
import os
import socket
import subprocess
import sys
import threading
import time

PORT = 7000


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def serve(side, log, addrs):
    lock = threading.Lock()

    def record(tag):
        with lock, open(log, "a") as f:
            f.write(tag + "\n")

    def tcp_conn(c):
        with c:
            # The first bytes may be a TLS hello rather than a line: answer the first chunk.
            first = c.recv(4096)
            tag = first.split(b"\n")[0].decode(errors="replace").strip()
            record("tcp " + tag)
            c.sendall(f"{side} {tag}\n".encode())
            if tag.startswith("bulk"):
                # Bulk flows are echoed as they come, not line by line.
                while chunk := c.recv(1 << 16):
                    c.sendall(chunk)
                return
            f = c.makefile("rwb", buffering=0)
            for line in f:
                c.sendall(line)

    def tcp_loop(addr):
        s = socket.socket(family(addr))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, PORT))
        s.listen(512)
        while True:
            c, _ = s.accept()
            threading.Thread(target=tcp_conn, args=(c,), daemon=True).start()

    def udp_loop(addr):
        s = socket.socket(family(addr), socket.SOCK_DGRAM)
        s.bind((addr, PORT))
        while True:
            data, peer = s.recvfrom(65535)
            tag = data.split(b"\n")[0].decode(errors="replace").strip()
            # Round-trip probes are answered only, so the log's disk time stays out of them.
            if not tag.startswith("udprtt"):
                record("udp " + tag)
            answer = f"{side} {tag}\n".encode()
            if tag.startswith("big"):
                # A big datagram is answered with one as big, naming the size that arrived.
                answer = f"{side} {tag} {len(data)}\n".encode().ljust(len(data), b".")
            s.sendto(answer, peer)

    for a in addrs:
        threading.Thread(target=tcp_loop, args=(a,), daemon=True).start()
        threading.Thread(target=udp_loop, args=(a,), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


def tcp(tag, addr):
    with socket.create_connection((addr, PORT), timeout=5) as s:
        s.sendall((tag + "\n").encode())
        return s.makefile().readline().strip()


def udp(tag, addr, port=None):
    with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
        s.settimeout(1)
        if port is not None:
            # A chosen local port, which the socket before may just have had.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("", port))
        for _ in range(3):
            s.sendto((tag + "\n").encode(), (addr, PORT))
            try:
                return s.recv(2048).decode().strip()
            except socket.timeout:
                continue
        return f"no-answer-from-port-{s.getsockname()[1]}"


def client_hello(host):
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname=host)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def quic_initials(host, parts=1):
    """QUIC version 1 client Initials carrying a ClientHello for HOST in PARTS pieces (CRYPTO
    frames at their offsets, one Initial each), protected as every client protects them (keys
    from the destination connection id)."""
    from cryptography.hazmat.primitives import hashes, hmac
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

    hello = client_hello(host)[5:]
    dcid = os.urandom(8)
    h = hmac.HMAC(bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"), hashes.SHA256())
    h.update(dcid)
    initial = h.finalize()

    def label(secret, name, n):
        full = b"tls13 " + name
        info = n.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
        return HKDFExpand(hashes.SHA256(), n, info).derive(secret)

    client = label(initial, b"client in", 32)
    key, iv, hp = label(client, b"quic key", 16), label(client, b"quic iv", 12), label(client, b"quic hp", 16)
    step = -(-len(hello) // parts)
    packets = []
    for number, off in enumerate(range(0, len(hello), step), start=1):
        piece = hello[off:off + step]
        frame = b"\x06" + (0x4000 | off).to_bytes(2, "big") + (0x4000 | len(piece)).to_bytes(2, "big")
        plain = (frame + piece).ljust(1100, b"\x00")
        length = 4 + len(plain) + 16
        header = (bytes([0xc3, 0, 0, 0, 1, 8]) + dcid + b"\x00\x00"
                  + (0x4000 | length).to_bytes(2, "big") + number.to_bytes(4, "big"))
        nonce = bytearray(iv)
        nonce[-1] ^= number
        pkt = bytearray(header + AESGCM(key).encrypt(bytes(nonce), plain, header))
        pn = len(header) - 4
        enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
        mask = enc.update(bytes(pkt[pn + 4:pn + 20])) + enc.finalize()
        pkt[0] ^= mask[0] & 0x0F
        for i in range(4):
            pkt[pn + i] ^= mask[1 + i]
        packets.append(bytes(pkt))
    return packets


def named(kind, host, addr):
    if kind in ("quic", "quic2"):
        with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
            s.settimeout(1)
            for _ in range(3):
                for pkt in quic_initials(host, 2 if kind == "quic2" else 1):
                    s.sendto(pkt, (addr, PORT))
                try:
                    return s.recv(2048).decode(errors="replace").split()[0]
                except socket.timeout:
                    continue
            return "no answer"
    first = client_hello(host) if kind == "tls" else f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    with socket.create_connection((addr, PORT), timeout=5) as s:
        s.sendall(first)
        return s.makefile(errors="replace").readline().split()[0]


def bulk(tag, addr, mb):
    data = os.urandom(mb << 20)
    with socket.create_connection((addr, PORT), timeout=10) as s:
        s.sendall((tag + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            answer += s.recv(1)
        sender = threading.Thread(target=s.sendall, args=(data,), daemon=True)
        sender.start()
        got = bytearray()
        while len(got) < len(data):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        sender.join()
    return f"{answer.decode().strip()} {'intact' if got == data else 'damaged'}"


def udp_gso(tag, addr):
    seg = 200
    tags = [f"{tag}-{i}" for i in range(3)]
    buf = b"".join((t + "\n").encode().ljust(seg, b".") for t in tags)
    with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_UDP, 103, seg)  # UDP_SEGMENT
        s.settimeout(2)
        s.sendto(buf, (addr, PORT))
        answers = []
        try:
            while len(answers) < len(tags):
                answers.append(s.recv(2048).decode().strip())
        except socket.timeout:
            pass
    return " ".join(sorted(answers))


def reuse(tag, addr, other, other_tag):
    """A UDP flow, its socket closed, then OTHER (another executable) sending from the same
    port; prints both answers."""
    with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
        s.bind(("", 0))
        port = s.getsockname()[1]
    first = udp(tag, addr, port)
    out = subprocess.run([other, os.path.abspath(__file__), "udpfrom", other_tag, addr, str(port)],
                         capture_output=True, text=True, timeout=20)
    return f"{first} {out.stdout.strip()}"


def big(tag, addr, size):
    """One datagram of SIZE bytes; prints "SIDE TAG whole" when it arrived whole and an answer
    as big came back."""
    with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
        s.settimeout(1)
        data = (tag + "\n").encode().ljust(size, b"x")
        for _ in range(3):
            s.sendto(data, (addr, PORT))
            try:
                answer = s.recv(65535)
            except socket.timeout:
                continue
            side, got_tag, got_size = answer.split(b"\n")[0].decode().split()
            whole = int(got_size) == size and len(answer) == size
            return f"{side} {got_tag} {'whole' if whole else 'cut'}"
        return "no-answer"


def oneshots(count, addr, first_port):
    """COUNT datagrams, each from a new socket to its own port, none waiting for an answer."""
    for i in range(count):
        with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
            s.sendto(f"oneshot-{i}\n".encode(), (addr, first_port + i))
    print("sent", count)


def syn(addr, port):
    """A bare TCP SYN from a raw socket: the engine takes it as a new flow, but no socket of
    this host will ever complete it, so the flow stays waiting at the engine's listener."""
    import struct
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    s.connect((addr, port))
    src = s.getsockname()[0]
    sport = 40999
    hdr = struct.pack("!HHIIBBHHH", sport, port, 1000, 0, 5 << 4, 0x02, 64240, 0, 0)
    pseudo = socket.inet_aton(src) + socket.inet_aton(addr) + struct.pack("!BBH", 0, 6, len(hdr))
    total = 0
    data = pseudo + hdr
    for i in range(0, len(data), 2):
        total += (data[i] << 8) + data[i + 1]
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    hdr = hdr[:16] + struct.pack("!H", ~total & 0xffff) + hdr[18:]
    s.send(hdr)
    print("sent")


def steal(listen_addr, listen_port, first, count):
    """Connects to the engine's listener from each source port in turn, as a local program
    wanting another app's flow would; prints what answered, or "refused"."""
    for port in range(first, first + count):
        try:
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.settimeout(1)
                s.bind((listen_addr, port))
                s.connect((listen_addr, listen_port))
                s.sendall(b"steal\n")
                answer = s.makefile().readline().strip()
                if answer:
                    return answer
        except OSError:
            continue
    return "refused"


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


def dns_question(data):
    pos, labels = 12, []
    while data[pos]:
        labels.append(data[pos + 1:pos + 1 + data[pos]].decode())
        pos += 1 + data[pos]
    return ".".join(labels), int.from_bytes(data[pos + 1:pos + 3], "big"), pos + 5


def dns_serve(side, answer, log, addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(2048)
        name, qtype, end = dns_question(data)
        with open(log, "a") as f:
            f.write(f"dns {name} {qtype}\n")
        rdata = socket.inet_pton(socket.AF_INET, answer) if qtype == 1 else socket.inet_pton(
            socket.AF_INET6, "::1")
        record = b"\xc0\x0c" + qtype.to_bytes(2, "big") + b"\x00\x01\x00\x00\x00\x3c" + \
            len(rdata).to_bytes(2, "big") + rdata
        s.sendto(data[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + data[12:end] + record, peer)


def dns_query(server, name, qtype):
    q = os.urandom(2) + b"\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00" + int(qtype).to_bytes(2, "big") + b"\x00\x01"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.sendto(q, (server, 53))
        try:
            data = s.recv(2048)
        except socket.timeout:
            return "no answer"
    if data[:2] != q[:2]:
        return "wrong id"
    count = int.from_bytes(data[6:8], "big")
    if count == 0:
        return "empty"
    _, _, pos = dns_question(data)
    out = []
    for _ in range(count):
        pos += 2
        rtype = int.from_bytes(data[pos:pos + 2], "big")
        rlen = int.from_bytes(data[pos + 8:pos + 10], "big")
        rdata = data[pos + 10:pos + 10 + rlen]
        out.append(socket.inet_ntop(socket.AF_INET if rtype == 1 else socket.AF_INET6, rdata))
        pos += 10 + rlen
    return " ".join(out)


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
    elif cmd == "bulk":
        print(bulk(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    elif cmd == "udpgso":
        print(udp_gso(sys.argv[2], sys.argv[3]))
    elif cmd == "udpfrom":
        print(udp(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    elif cmd == "reuse":
        print(reuse(*sys.argv[2:6]))
    elif cmd == "big":
        print(big(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    elif cmd == "oneshots":
        oneshots(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif cmd == "syn":
        syn(sys.argv[2], int(sys.argv[3]))
    elif cmd == "steal":
        print(steal(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
    elif cmd == "hold":
        hold(sys.argv[2], sys.argv[3])
    elif cmd in ("http", "tls", "quic", "quic2"):
        print(named(cmd, sys.argv[2], sys.argv[3]))
    elif cmd == "dns":
        dns_serve(*sys.argv[2:6])
    elif cmd == "query":
        print(dns_query(*sys.argv[2:5]))
    elif cmd == "rtt":
        with socket.create_connection((sys.argv[3], PORT), timeout=5) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"rtt\n")
            s.recv(64)
            times = []
            for _ in range(int(sys.argv[2])):
                t = time.perf_counter()
                s.sendall(b"x\n")
                s.recv(64)
                times.append(time.perf_counter() - t)
        times.sort()
        print(int(times[len(times) // 2] * 1e6))
    elif cmd == "udprtt":
        addr = sys.argv[3]
        with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
            s.settimeout(1)
            s.connect((addr, PORT))
            times = []
            for _ in range(int(sys.argv[2])):
                t = time.perf_counter()
                s.send(b"udprtt\n")
                try:
                    s.recv(64)
                except socket.timeout:
                    continue
                times.append(time.perf_counter() - t)
        times.sort()
        print(int(times[len(times) // 2] * 1e6) if times else -1)
    elif cmd == "ttfb":
        times = []
        for i in range(int(sys.argv[2])):
            t = time.perf_counter()
            tcp(f"ttfb-{i}", sys.argv[3])
            times.append(time.perf_counter() - t)
        times.sort()
        print(int(times[len(times) // 2] * 1e6))
    elif cmd == "open":
        held = []
        for i in range(int(sys.argv[2])):
            s = socket.create_connection((sys.argv[3], PORT), timeout=10)
            s.sendall(f"open-{i}\n".encode())
            s.recv(64)
            held.append(s)
        print("ready", flush=True)
        threading.Event().wait()
    elif cmd == "ctl":
        status, body = ctl(*sys.argv[2:])
        print(status)
        print(body)
    elif cmd == "flows":
        count, prefix, addr, ctl_addr, secret, selector = sys.argv[2:8]
        want = "normal"
        for i in range(int(count)):
            if selector != "-" and i % 10 == 0:
                want = "games" if want == "normal" else "normal"
                status, _ = ctl(ctl_addr, secret, "PUT", "/proxies/" + selector,
                                '{"name": "%s"}' % want)
                if status != 204:
                    print(f"switch failed {status}", flush=True)
            tag = f"{prefix}-{i}"
            try:
                got = tcp(tag, addr) if i % 2 == 0 else udp(tag, addr)
            except OSError as e:
                got = f"error:{e.errno}"
            print(f"{tag} {want} {got.split()[0] if got else 'nothing'}", flush=True)


main()
