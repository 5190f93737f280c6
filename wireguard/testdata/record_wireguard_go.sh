#!/usr/bin/env bash
# Records, once, the wireguard-go messages of known_answers.txt: wireguard-go runs with a fixed
# static key in a network namespace of this run, and noise_reference.py (the other side, with
# fixed keys and ephemeral) captures its initiation, its response to ours and its first
# transport packet. Needs root, wireguard-go and wireguard-tools; removes everything it made.
#   record_wireguard_go.sh > section.txt
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ID=$$
NS=kwr-$ID
IF=kwr$ID
TMP=$(mktemp -d)
GO=""
cleanup() {
  set +e
  [ -n "$GO" ] && kill "$GO" 2>/dev/null && wait "$GO" 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  rm -f "/var/run/wireguard/$IF.sock"
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

key() { python3 -c "import sys; sys.path.insert(0, '$HERE'); import noise_reference as n, base64; print(base64.b64encode(n.$1).decode())"; }
(umask 077 && key 'KEYS["go_private"]' >"$TMP/go.key")
US_PUB=$(key 'pub(n.KEYS["us_private"])')

ip netns add "$NS"
ip -n "$NS" link set lo up
ip netns exec "$NS" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=verbose wireguard-go "$IF" >"$TMP/go.log" 2>&1 &
GO=$!
for _ in $(seq 50); do [ -S "/var/run/wireguard/$IF.sock" ] && break; sleep 0.1; done
ip netns exec "$NS" wg set "$IF" private-key "$TMP/go.key" listen-port 51902 \
  peer "$US_PUB" endpoint 127.0.0.1:51901 allowed-ips 10.77.0.1/32
ip -n "$NS" addr add 10.77.0.2/24 dev "$IF"
ip -n "$NS" link set "$IF" up
ip netns exec "$NS" python3 "$HERE/noise_reference.py" record 51901 51902 &
REC=$!
sleep 0.3
ip netns exec "$NS" ping -c 1 -W 1 10.77.0.1 >/dev/null 2>&1 || true
wait "$REC" || { cat "$TMP/go.log" >&2; exit 1; }
