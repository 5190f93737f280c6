#!/usr/bin/env python3
"""Packet capture for the WireGuard labs, on an AF_PACKET socket inside the lab's namespace.

  wg_capture.py IFACE OUT READY STOP

Records every IPv4 packet that arrives on IFACE (run it in the namespace that holds IFACE) as a
line "length proto src sport dst dport seq payload" in OUT (seq and payload are 0 for
non-TCP), creates READY once listening, and ends when STOP exists.
For UDP to or from port 51820 the WireGuard message type, receiver index and counter are
recorded as "length wg type receiver counter" instead, so the order on the wire can be checked;
a datagram the sender handed down with segmentation offload (one capture of several messages)
is cut at its segment size from the virtio header and recorded message by message.
"""
import os
import socket
import struct
import sys

iface, out_path, ready, stop = sys.argv[1:5]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
SOL_PACKET, PACKET_VNET_HDR = 263, 15
s.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
s.bind((iface, 0))
s.settimeout(0.1)
open(ready, "w").close()
with open(out_path, "w") as out:
    while not os.path.exists(stop):
        try:
            pkt, addr = s.recvfrom(70000)
        except socket.timeout:
            continue
        gso_size = struct.unpack("<H", pkt[4:6])[0] if pkt[1] else 0
        # The virtio header, then the link header (Ethernet on the veth, none on a TUN).
        pkt = pkt[10 + (14 if addr[3] == 1 else 0):]
        if addr[2] == socket.PACKET_OUTGOING or len(pkt) < 20 or pkt[0] >> 4 != 4:
            continue
        ihl = (pkt[0] & 15) * 4
        proto = pkt[9]
        src = socket.inet_ntoa(pkt[12:16])
        dst = socket.inet_ntoa(pkt[16:20])
        l4 = pkt[ihl:]
        if proto == 6 and len(l4) >= 20:
            sport, dport, seq = struct.unpack("!HHI", l4[:8])
            payload = len(pkt) - ihl - (l4[12] >> 4) * 4
            out.write(f"{len(pkt)} tcp {src} {sport} {dst} {dport} {seq} {payload}\n")
        elif proto == 17 and len(l4) >= 8 + 16 and 51820 in struct.unpack("!HH", l4[:4]):
            data = l4[8:]
            step = gso_size or len(data)
            for off in range(0, len(data), step):
                msg = data[off:off + step]
                if len(msg) >= 16:
                    kind, receiver, counter = struct.unpack("<IIQ", msg[:16])
                    out.write(f"{len(msg)} wg {kind} {receiver} {counter}\n")
        else:
            out.write(f"{len(pkt)} other\n")
