#!/usr/bin/env python3
"""An independent model of the WireGuard handshake and transport, written from the protocol
paper over Python's `cryptography` package and hashlib, used to make the known-answer data of
our tests:

  noise_reference.py vectors
      Prints the messages built from fixed keys, ephemerals, indexes and timestamp
      (known_answers.txt, section "reference").

  noise_reference.py record PORT PEER_PORT
      Speaks to a wireguard-go device on 127.0.0.1 (inside a network namespace made by
      record_wireguard_go.sh): waits for its initiation, sends our own initiation, and records
      the response and the transport packet it answers with (section "wireguard-go").
"""
import hashlib
import hmac
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"

# Fixed inputs. The statics are the keys record_wireguard_go.sh gives the wireguard-go side
# ("go") and ours ("us").
KEYS = {
    "us_private": bytes.fromhex("a8" + "11" * 30 + "51"),
    "go_private": bytes.fromhex("b0" + "22" * 30 + "62"),
    "us_ephemeral": bytes.fromhex("c8" + "33" * 30 + "73"),
    "go_ephemeral": bytes.fromhex("d0" + "44" * 30 + "44"),
    "psk": bytes(32),
}
US_INDEX = 0x01020304
GO_INDEX = 0x0A0B0C0D
TIMESTAMP = bytes.fromhex("400000006553f10000000001")  # TAI64N, 2023-11-14


def h(*parts):
    d = hashlib.blake2s()
    for p in parts:
        d.update(p)
    return d.digest()


def mac(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def hmac_b2s(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def kdf(ck, data, n):
    t0 = hmac_b2s(ck, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = hmac_b2s(t0, prev + bytes([i]))
        out.append(prev)
    return out


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(priv, pub_bytes):
    return X25519PrivateKey.from_private_bytes(priv).exchange(
        X25519PublicKey.from_public_bytes(pub_bytes))


def aead(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def unaead(key, counter, sealed, ad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), sealed, ad)


def add_mac1(msg, receiver_pub):
    key = h(b"mac1----", receiver_pub)
    return msg + mac(key, msg) + bytes(16)


def initiation(s_priv, r_pub, e_priv, index, ts):
    ck = h(CONSTRUCTION)
    hh = h(h(ck, IDENTIFIER), r_pub)
    e_pub = pub(e_priv)
    (ck,) = kdf(ck, e_pub, 1)
    hh = h(hh, e_pub)
    ck, k = kdf(ck, dh(e_priv, r_pub), 2)
    static = aead(k, 0, pub(s_priv), hh)
    hh = h(hh, static)
    ck, k = kdf(ck, dh(s_priv, r_pub), 2)
    stamp = aead(k, 0, ts, hh)
    hh = h(hh, stamp)
    msg = struct.pack("<I", 1) + struct.pack("<I", index) + e_pub + static + stamp
    return add_mac1(msg, r_pub), ck, hh


def response(s_priv, i_pub, e_priv, index, receiver, ck, hh, i_epub, psk):
    e_pub = pub(e_priv)
    (ck,) = kdf(ck, e_pub, 1)
    hh = h(hh, e_pub)
    (ck,) = kdf(ck, dh(e_priv, i_epub), 1)
    (ck,) = kdf(ck, dh(e_priv, i_pub), 1)
    ck, tau, k = kdf(ck, psk, 3)
    hh = h(hh, tau)
    empty = aead(k, 0, b"", hh)
    hh = h(hh, empty)
    msg = struct.pack("<I", 2) + struct.pack("<II", index, receiver) + e_pub + empty
    return add_mac1(msg, i_pub), ck


def responder_state_after(s_priv, r_pub_self, init_msg):
    """What a responder knows after an initiation: the chaining key, hash, sender, ephemeral,
    initiator's static and timestamp."""
    ck = h(CONSTRUCTION)
    hh = h(h(ck, IDENTIFIER), r_pub_self)
    e_pub = init_msg[8:40]
    (ck,) = kdf(ck, e_pub, 1)
    hh = h(hh, e_pub)
    ck, k = kdf(ck, dh(s_priv, e_pub), 2)
    i_static = unaead(k, 0, init_msg[40:88], hh)
    hh = h(hh, init_msg[40:88])
    ck, k = kdf(ck, dh(s_priv, i_static), 2)
    ts = unaead(k, 0, init_msg[88:116], hh)
    hh = h(hh, init_msg[88:116])
    return ck, hh, struct.unpack("<I", init_msg[4:8])[0], e_pub, i_static, ts


def initiator_keys_after(ck, hh, s_priv, e_priv, resp, psk):
    r_epub = resp[12:44]
    (ck,) = kdf(ck, r_epub, 1)
    hh = h(hh, r_epub)
    (ck,) = kdf(ck, dh(e_priv, r_epub), 1)
    (ck,) = kdf(ck, dh(s_priv, r_epub), 1)
    ck, tau, k = kdf(ck, psk, 3)
    hh = h(hh, tau)
    unaead(k, 0, resp[44:60], hh)  # raises when the response does not open
    send, recv = kdf(ck, b"", 2)
    return send, recv, struct.unpack("<I", resp[4:8])[0]


def transport(key, receiver, counter, payload):
    padded = payload + bytes(-len(payload) % 16)
    return struct.pack("<IIQ", 4, receiver, counter) + aead(key, counter, padded, b"")


def echo_packet():
    """An IPv4 ICMP echo request 10.77.0.1 -> 10.77.0.2 (id 7, sequence 1, 8 bytes of data)."""
    icmp = bytearray(struct.pack("!BBHHH", 8, 0, 0, 7, 1) + b"kelvor!!")
    icmp[2:4] = struct.pack("!H", checksum(icmp))
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0, 0x4000, 64, 1, 0,
                               bytes([10, 77, 0, 1]), bytes([10, 77, 0, 2])))
    ip[10:12] = struct.pack("!H", checksum(ip))
    return bytes(ip + icmp)


def checksum(b):
    if len(b) % 2:
        b = bytes(b) + b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), bytes(b)))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def vectors():
    us, go = KEYS["us_private"], KEYS["go_private"]
    init, ck, hh = initiation(us, pub(go), KEYS["us_ephemeral"], US_INDEX, TIMESTAMP)
    r_ck, r_hh, sender, i_epub, i_static, ts = responder_state_after(go, pub(go), init)
    assert (sender, i_static, ts) == (US_INDEX, pub(us), TIMESTAMP)
    resp, r_ck = response(go, pub(us), KEYS["go_ephemeral"], GO_INDEX, sender, r_ck, r_hh, i_epub,
                          KEYS["psk"])
    send, recv, _ = initiator_keys_after(ck, hh, us, KEYS["us_ephemeral"], resp, KEYS["psk"])
    r_recv, r_send = kdf(r_ck, b"", 2)
    assert (r_recv, r_send) == (send, recv)
    data = transport(send, GO_INDEX, 0, echo_packet())
    print("[reference]")
    for name, value in [("us_private", us), ("go_private", go),
                        ("us_ephemeral", KEYS["us_ephemeral"]),
                        ("go_ephemeral", KEYS["go_ephemeral"]), ("timestamp", TIMESTAMP),
                        ("initiation", init), ("response", resp), ("initiator_send", send),
                        ("initiator_recv", recv), ("echo", echo_packet()), ("transport", data)]:
        print(f"{name}={value.hex()}")


def record(port, peer_port):
    """Against wireguard-go: its initiation (we only listen), then our initiation and its
    response and first transport packet."""
    us, go = KEYS["us_private"], KEYS["go_private"]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(10)
    deadline = time.monotonic() + 20
    go_init = None
    while go_init is None:
        data, _ = sock.recvfrom(2048)
        if data[0] == 1 and len(data) == 148:
            go_init = data
    init, ck, hh = initiation(us, pub(go), KEYS["us_ephemeral"], US_INDEX, TIMESTAMP)
    sock.sendto(init, ("127.0.0.1", peer_port))
    resp = trans = None
    while trans is None:
        if time.monotonic() > deadline:
            sys.exit("wireguard-go did not answer")
        data, _ = sock.recvfrom(2048)
        if data[0] == 2 and len(data) == 92 and resp is None:
            resp = data
            send, recv, go_index = initiator_keys_after(ck, hh, us, KEYS["us_ephemeral"], resp,
                                                        KEYS["psk"])
            # Confirms the session and asks for an echo reply through it.
            sock.sendto(transport(send, go_index, 0, echo_packet()), ("127.0.0.1", peer_port))
        elif data[0] == 4 and resp is not None and len(data) > 32:
            trans = data
    print("[wireguard-go]")
    print(f"go_initiation={go_init.hex()}")
    print(f"us_initiation={init.hex()}")
    print(f"go_response={resp.hex()}")
    print(f"go_transport={trans.hex()}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["vectors"]:
        vectors()
    elif sys.argv[1:2] == ["record"]:
        record(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit(__doc__)
