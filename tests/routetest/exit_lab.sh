#!/usr/bin/env bash
# Exit lab: devservice with one exit server in a network namespace, a kernel-side WireGuard
# client (wireguard-go) in a second one, joined by a veth pair. The client registers its key
# through "/api/device", brings its tunnel up with the answer and must get echoes from the
# server's tunnel address and DNS answers from both resolvers; a delay set through the
# administration listener must show in the round trip. Everything carries this run's pid and
# is removed on every way out.
#   exit_lab.sh DEVSERVICE
set -euo pipefail
# shellcheck source=../lab.sh
source "$(dirname "$0")/../lab.sh"
BIN=$1
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
command -v wireguard-go >/dev/null || { echo "wireguard-go missing"; exit 77; }

ID=$$
NSS=kxs-$ID
NSC=kxc-$ID
IFC=kxw$ID
PIDS=()
TMP=$(mktemp -d)

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  lab_end_namespace "$NSS" "$NSC"
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -f "/var/run/wireguard/$IFC.sock"
  rm -rf "$TMP"
}
lab_traps cleanup

fail() {
  echo "FAIL: $*" >&2
  ip netns exec "$NSC" wg show "$IFC" >&2 || true
  cat "$TMP/devservice.log" >&2 || true
  exit 1
}
ins() { ip netns exec "$NSS" "$@"; }
inc() { ip netns exec "$NSC" "$@"; }
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

ip netns add "$NSS"
ip netns add "$NSC"
ip link add "kxa-$ID" type veth peer name "kxb-$ID"
ip link set "kxa-$ID" netns "$NSS"
ip link set "kxb-$ID" netns "$NSC"
ins ip addr add 10.201.0.1/24 dev "kxa-$ID"
inc ip addr add 10.201.0.2/24 dev "kxb-$ID"
for ns in "$NSS" "$NSC"; do ip -n "$ns" link set lo up; done
ins ip link set "kxa-$ID" up
inc ip link set "kxb-$ID" up

cat >"$TMP/exits.json" <<JSON
{"exits": [{"name": "de-fra", "listen": "10.201.0.1"}]}
JSON
# Started directly (not through a shell function) so that $! is the program itself.
ip netns exec "$NSS" "$BIN" --state "$TMP/state.json" --endpoints 1 --info "$TMP/info.json" \
  --exits "$TMP/exits.json" --hash-iterations 10000 >"$TMP/devservice.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$TMP/info.json" ] && break; sleep 0.1; done
[ -s "$TMP/info.json" ] || fail "devservice did not start"
API=$(json '["apis"][0]' <"$TMP/info.json")
ADMIN=$(json '["admin"]' <"$TMP/info.json")
ATOKEN=$(json '["admin_token"]' <"$TMP/info.json")
api() { ins curl -sk -X POST -H "Authorization: Bearer ${TOKEN:-}" -d "$2" "$API$1"; }
admin() { ins curl -s -X POST -H "Authorization: Bearer $ATOKEN" -d "$2" "$ADMIN$1"; }

TOKEN=$(api /api/signup '{"username":"lab","password":"lab-password-1","code":"KELVOR-DEMO"}' |
  json '["token"]')
PRIV=$(wg genkey)
PUB=$(echo "$PRIV" | wg pubkey)
api /api/device "{\"public_key\":\"$PUB\",\"name\":\"lab\"}" >"$TMP/device.json"
EP=$(json '["endpoint"]' <"$TMP/device.json")
SKEY=$(json '["server_public_key"]' <"$TMP/device.json")
ADDR=$(json '["address"][0]' <"$TMP/device.json")
SERVER=$(json '["server_address"]' <"$TMP/device.json")
[ "$EP" = "$(ins curl -s -H "Authorization: Bearer $ATOKEN" "$ADMIN/admin/exits" |
  json '["exits"][0]["endpoint"]')" ] || fail "device endpoint is not the exit's"

echo "$PRIV" >"$TMP/client.key"
ip netns exec "$NSC" env WG_PROCESS_FOREGROUND=1 wireguard-go "$IFC" >"$TMP/go.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -S "/var/run/wireguard/$IFC.sock" ] && break; sleep 0.1; done
inc wg set "$IFC" private-key "$TMP/client.key" peer "$SKEY" endpoint "$EP" \
  allowed-ips "$SERVER/32,1.1.1.1/32,8.8.8.8/32"
inc ip addr add "$ADDR" dev "$IFC"
inc ip link set "$IFC" mtu 1360 up
for dst in "$SERVER" 1.1.1.1 8.8.8.8; do inc ip route add "$dst/32" dev "$IFC"; done

inc ping -c 3 -i 0.2 -W 3 "$SERVER" >"$TMP/ping.txt" || fail "no echo through the exit"
# A full-size packet (1360 bytes on the wire) passes with no limit set.
inc ping -c 1 -W 3 -M do -s 1332 "$SERVER" >/dev/null || fail "no large echo"

cat >"$TMP/dns.py" <<'PY'
import socket, struct, sys
q = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in "example.org".split(".")) + b"\0"
q += struct.pack(">HH", 1, 1)
for server in ("1.1.1.1", "8.8.8.8"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(q, (server, 53))
    a, _ = s.recvfrom(512)
    assert a[:2] == b"\x42\x42" and a[2] & 0x80 and a[3] & 0x0F == 0, a
    assert struct.unpack(">H", a[6:8])[0] == 1 and a[-4:] == bytes([203, 0, 113, 80]), a
print("dns ok")
PY
inc python3 "$TMP/dns.py" || fail "no DNS answer through the exit"

admin /admin/exit '{"name":"de-fra","delay_ms":60}' >/dev/null
RTT=$(inc ping -c 2 -i 0.2 -W 3 "$SERVER" | sed -n 's/.*min\/avg\/max\/mdev = \([0-9.]*\)\/.*/\1/p')
python3 -c "import sys; sys.exit(0 if float('$RTT') >= 59 else 1)" || fail "delay not applied: $RTT ms"

admin /admin/exit '{"name":"de-fra","max_packet":1000}' >/dev/null
if inc ping -c 1 -W 1 -M do -s 1332 "$SERVER" >/dev/null; then fail "largest packet not applied"; fi
inc ping -c 1 -W 3 "$SERVER" >/dev/null || fail "small echo lost under a packet limit"
echo "exit lab passed"
