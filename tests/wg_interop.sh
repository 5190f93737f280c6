#!/usr/bin/env bash
# Interop lab: our kelvor-wg runner in one network namespace, wireguard-go in another, joined by
# a veth pair. Everything (namespaces, interfaces, sockets, processes) carries this run's pid
# and is removed on every way out.
#   wg_interop.sh KELVOR_WG CASE [OFFLOADS [RUNNER-FLAG...]]
# CASE: ours-initiates | ours-responds | rekey | both-send | keepalive | wg-tools | shutdown |
#       capture | capture-pair (the capture with our runner on both ends, so that segmented
#       sends meet coalesced receives)
# OFFLOADS: on (default) or off, our runner's segmentation offload; further arguments go to our
# runner as they are (--crypto-threads=N).
set -euo pipefail
# shellcheck source=lab.sh
source "$(dirname "$0")/lab.sh"
BIN=$1
CASE=$2
OFFLOADS=${3:-on}
shift $(($# < 3 ? $# : 3))
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
command -v wireguard-go >/dev/null || { echo "wireguard-go missing"; exit 77; }

ID=$$
NS1=kwg1-$ID
NS2=kwg2-$ID
IF1=kwa$ID
IF2=kwb$ID
PIDS=()
TMP=$(mktemp -d)

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  # Also the runner the shutdown case lets detach itself.
  lab_end_namespace "$NS1" "$NS2"
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -f "/var/run/wireguard/$IF1.sock" "/var/run/wireguard/$IF2.sock"
  rm -rf "$TMP"
}
lab_traps cleanup

fail() {
  echo "FAIL: $*" >&2
  echo "--- ours:" >&2
  ip netns exec "$NS1" wg show "$IF1" >&2 || true
  echo "--- wireguard-go:" >&2
  ip netns exec "$NS2" wg show "$IF2" >&2 || true
  exit 1
}
in1() { ip netns exec "$NS1" "$@"; }
in2() { ip netns exec "$NS2" "$@"; }
wait_for() { # tries, command...
  local n=$1
  shift
  for _ in $(seq "$n"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

ip netns add "$NS1"
ip netns add "$NS2"
ip link add "kv1-$ID" type veth peer name "kv2-$ID"
ip link set "kv1-$ID" netns "$NS1"
ip link set "kv2-$ID" netns "$NS2"
in1 ip addr add 10.200.0.1/24 dev "kv1-$ID"
in2 ip addr add 10.200.0.2/24 dev "kv2-$ID"
for ns in "$NS1" "$NS2"; do ip -n "$ns" link set lo up; done
in1 ip link set "kv1-$ID" up
in2 ip link set "kv2-$ID" up

(
  umask 077
  wg genkey >"$TMP/k1"
  wg genkey >"$TMP/k2"
)
PUB1=$(wg pubkey <"$TMP/k1")
PUB2=$(wg pubkey <"$TMP/k2")

EXTRA=(--offloads="$OFFLOADS" "$@")
[ "$CASE" = rekey ] && EXTRA+=(--rekey-after=3)
[ "$CASE" = both-send ] && EXTRA+=(--rekey-after=2)
# Started directly (not through a shell function) so that $! is the program itself.
ip netns exec "$NS1" "$BIN" -f "$IF1" "${EXTRA[@]}" 2>"$TMP/ours.log" &
PIDS+=($!)
OURS=$!
if [ "$CASE" = capture-pair ]; then
  ip netns exec "$NS2" "$BIN" -f "$IF2" "${EXTRA[@]}" 2>"$TMP/go.log" &
else
  ip netns exec "$NS2" env WG_PROCESS_FOREGROUND=1 wireguard-go "$IF2" >"$TMP/go.log" 2>&1 &
fi
PIDS+=($!)
wait_for 50 test -S "/var/run/wireguard/$IF1.sock" || fail "our socket did not appear"
wait_for 50 test -S "/var/run/wireguard/$IF2.sock" || fail "wireguard-go socket did not appear"

in1 wg set "$IF1" private-key "$TMP/k1" listen-port 51820 \
  peer "$PUB2" endpoint 10.200.0.2:51820 allowed-ips 10.77.0.2/32
in2 wg set "$IF2" private-key "$TMP/k2" listen-port 51820 \
  peer "$PUB1" endpoint 10.200.0.1:51820 allowed-ips 10.77.0.1/32
in1 ip addr add 10.77.0.1/24 dev "$IF1"
in2 ip addr add 10.77.0.2/24 dev "$IF2"
in1 ip link set "$IF1" up
in2 ip link set "$IF2" up

handshake_of() { # ns-runner interface -> latest handshake seconds of the only peer
  "$1" wg show "$2" latest-handshakes | awk '{print $2}'
}
transfer() { # client-ns server-ns server-addr bytes
  local ns=$NS2
  [ "$2" = in1 ] && ns=$NS1
  ip netns exec "$ns" iperf3 -s -1 -B "$3" >/dev/null 2>&1 &
  local srv=$!
  PIDS+=($srv)
  sleep 0.5
  "$1" iperf3 -c "$3" -n "$4" -J >"$TMP/iperf.json" || fail "iperf3 transfer failed"
  wait "$srv" || true
  grep -q "segmentation offload: $([ "$OFFLOADS" = on ] && echo 'TCP' || echo off)" "$TMP/ours.log" ||
    fail "runner did not report offloads $OFFLOADS: $(grep offload "$TMP/ours.log")"
  grep -q "coalesced UDP receive: $OFFLOADS" "$TMP/ours.log" ||
    fail "runner did not report coalesced receives $OFFLOADS: $(grep coalesced "$TMP/ours.log")"
  python3 -c "import json,sys; d=json.load(open('$TMP/iperf.json')); print('transfer: %.0f bytes, %.1f Mbit/s' % (d['end']['sum_received']['bytes'], d['end']['sum_received']['bits_per_second']/1e6))"
}

case "$CASE" in
ours-initiates)
  in1 ping -c 3 -W 2 10.77.0.2 >/dev/null || fail "ping through the tunnel"
  [ "$(handshake_of in1 "$IF1")" != 0 ] || fail "no handshake recorded"
  transfer in1 in2 10.77.0.2 20M
  ;;
ours-responds)
  in2 ping -c 3 -W 2 10.77.0.1 >/dev/null || fail "ping through the tunnel"
  [ "$(handshake_of in1 "$IF1")" != 0 ] || fail "no handshake recorded"
  transfer in2 in1 10.77.0.1 20M
  ;;
rekey)
  in1 ping -c 1 -W 2 10.77.0.2 >/dev/null || fail "ping through the tunnel"
  first=$(handshake_of in1 "$IF1")
  # Eight seconds of traffic with a three-second rekey time: several new sessions mid-stream.
  ip netns exec "$NS2" iperf3 -s -1 -B 10.77.0.2 >/dev/null 2>&1 &
  PIDS+=($!)
  sleep 0.5
  in1 iperf3 -c 10.77.0.2 -t 8 -J >"$TMP/iperf.json" || fail "transfer across rekeys failed"
  last=$(handshake_of in1 "$IF1")
  [ "$last" -gt "$first" ] || fail "no rekey during traffic ($first -> $last)"
  python3 -c "import json; d=json.load(open('$TMP/iperf.json')); r=d['end']['sum_received']; assert r['bytes']>0; print('across rekeys: %.1f Mbit/s' % (r['bits_per_second']/1e6))"
  ;;
both-send)
  # Once the tunnel is up, both ends send all the time across rekeys every two seconds: not
  # one echo may be lost in either direction.
  in1 ping -c 1 -W 2 10.77.0.2 >/dev/null || fail "ping through the tunnel"
  ip netns exec "$NS1" ping -i 0.02 -c 250 -W 5 10.77.0.2 >"$TMP/ping1.txt" &
  p1=$!
  ip netns exec "$NS2" ping -i 0.02 -c 250 -W 5 10.77.0.1 >"$TMP/ping2.txt" &
  p2=$!
  PIDS+=($p1 $p2)
  sleep 1
  first=$(handshake_of in1 "$IF1")
  wait "$p1" || true
  wait "$p2" || true
  for f in ping1 ping2; do
    grep -q " 0% packet loss" "$TMP/$f.txt" || { grep -o "icmp_seq=[0-9]*" "$TMP/$f.txt" | tr "\n" " " >&2; cat "$TMP/ours.log" >&2; fail "$f: $(grep "packet loss" "$TMP/$f.txt")"; }
  done
  grep -q "giving up" "$TMP/ours.log" && fail "our handshake gave up"
  last=$(handshake_of in1 "$IF1")
  [ "$last" -gt "$first" ] || fail "no rekey while both sent ($first -> $last)"
  ;;
keepalive)
  in1 wg set "$IF1" peer "$PUB2" persistent-keepalive 1
  wait_for 50 sh -c "[ \"\$(ip netns exec $NS2 wg show $IF2 latest-handshakes | awk '{print \$2}')\" != 0 ]" ||
    fail "keepalive did not start a handshake"
  before=$(in2 wg show "$IF2" transfer | awk '{print $2}')
  sleep 3.5
  after=$(in2 wg show "$IF2" transfer | awk '{print $2}')
  # Each keepalive is a 32-byte transport message.
  [ $((after - before)) -ge 64 ] || fail "too few keepalives: $before -> $after"
  in1 wg show "$IF1" persistent-keepalive | grep -q "every 1 second" ||
    in1 wg show "$IF1" persistent-keepalive | grep -qE "\s1$" || fail "keepalive not reported"
  ;;
wg-tools)
  out=$(in1 wg show "$IF1")
  # Here-strings, not echo into grep -q: grep stops at its match, and the rest of the echo
  # then dies of a closed pipe, which pipefail reports as a failed check.
  grep -q "public key: $(wg pubkey <"$TMP/k1")" <<<"$out" || fail "wg show: public key"
  grep -q "listening port: 51820" <<<"$out" || fail "wg show: port"
  grep -q "peer: $PUB2" <<<"$out" || fail "wg show: peer"
  grep -q "endpoint: 10.200.0.2:51820" <<<"$out" || fail "wg show: endpoint"
  in1 wg set "$IF1" peer "$PUB2" allowed-ips 10.77.0.2/32,10.88.0.0/16
  in1 wg show "$IF1" allowed-ips | grep -q "10.88.0.0/16" || fail "wg set allowed-ips"
  in1 ping -c 1 -W 2 10.77.0.2 >/dev/null || fail "ping after wg set"
  in1 wg show "$IF1" dump | grep -q "$PUB2" || fail "wg show dump"
  if in1 wg set "$IF1" peer "$PUB2" endpoint not-an-endpoint 2>/dev/null; then fail "bad endpoint accepted"; fi
  in1 wg set "$IF1" peer "$PUB2" remove
  if in1 wg show "$IF1" peers | grep -q .; then fail "peer not removed"; fi
  ;;
shutdown)
  in1 ping -c 1 -W 2 10.77.0.2 >/dev/null || fail "ping through the tunnel"
  # Removing the interface ends the runner and its socket.
  in1 ip link del "$IF1"
  for _ in $(seq 50); do kill -0 "$OURS" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$OURS" 2>/dev/null; then fail "runner still running after its interface went away"; fi
  [ ! -e "/var/run/wireguard/$IF1.sock" ] || fail "socket left behind"
  # And SIGTERM does the same for a detached runner.
  in1 "$BIN" "$IF1"
  wait_for 50 test -S "/var/run/wireguard/$IF1.sock" || fail "detached runner has no socket"
  # The socket's file appears when it is bound, a moment before it listens and shows here.
  pid=""
  for _ in $(seq 50); do
    pid=$(in1 sh -c "ss -xlpn | grep '$IF1.sock' | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2")
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || fail "detached runner not found"
  kill -TERM "$pid"
  # The runner removes its socket first and closes the adapter as it ends: both are given the
  # same time to go.
  for _ in $(seq 50); do
    [ -e "/var/run/wireguard/$IF1.sock" ] || in1 ip link show "$IF1" >/dev/null 2>&1 || break
    sleep 0.1
  done
  [ ! -e "/var/run/wireguard/$IF1.sock" ] || fail "socket left behind after SIGTERM"
  if in1 ip link show "$IF1" >/dev/null 2>&1; then fail "interface left behind after SIGTERM"; fi
  ;;
capture | capture-pair)
  # Bulk TCP both ways under load, captured inside the namespaces: what ours sends must reach
  # wireguard-go as packets no larger than the tunnel MTU, sealed in order; what ours receives
  # must reach its own stack in order (merged into larger frames when offloads are on).
  CAP="$(dirname "$0")/wg_capture.py"
  in1 ping -c 1 -W 2 10.77.0.2 >/dev/null || fail "ping through the tunnel"
  start_capture() { # runner interface name
    "$1" python3 "$CAP" "$2" "$TMP/$3.cap" "$TMP/$3.ready" "$TMP/stop" &
    PIDS+=($!)
  }
  start_capture in2 "$IF2" inner2
  start_capture in2 "kv2-$ID" wire2
  start_capture in1 "$IF1" inner1
  wait_for 50 test -e "$TMP/inner2.ready" -a -e "$TMP/wire2.ready" -a -e "$TMP/inner1.ready" ||
    fail "captures did not start"
  bulk() { # client-runner server-ns server-addr name
    ip netns exec "$2" iperf3 -s -1 -B "$3" >/dev/null 2>&1 &
    PIDS+=($!)
    local srv=$!
    wait_for 50 sh -c "ip netns exec $2 ss -tln | grep -q ':5201'" || fail "iperf3 server"
    "$1" iperf3 -c "$3" -t 2 -b 100M -J >"$TMP/$4.json" || fail "iperf3 $4 failed"
    wait "$srv" || true
  }
  bulk in1 "$NS2" 10.77.0.2 out
  bulk in2 "$NS1" 10.77.0.1 in
  touch "$TMP/stop"
  python3 - "$TMP" "$OFFLOADS" "$CASE" <<'PY' || fail "capture check"
import json, sys
from collections import defaultdict
tmp, offloads, case = sys.argv[1], sys.argv[2], sys.argv[3]
MTU = 1420
SHORT = 576  # messages below this length may come from the short packet path

def lines(name):
    return [l.split() for l in open(f"{tmp}/{name}.cap")]

def retransmits(name):
    return json.load(open(f"{tmp}/{name}.json"))["end"]["sum_sent"]["retransmits"]

def bulk_flow(pkts, src):
    by = defaultdict(list)
    for p in pkts:
        if p[1] == "tcp" and p[2] == src and int(p[7]) > 0:
            by[(p[3], p[5])].append(p)
    return max(by.values(), key=len)

def backwards(flow):
    # A segment that starts before the end of the one before it came out of order (or is a
    # retransmission, which the sender counts).
    n, end = 0, None
    for p in flow:
        seq, size = int(p[6]), int(p[7])
        if end is not None and 0 < (end - seq) % 2**32 < 2**31:
            n += 1
        end = (seq + size) % 2**32
    return n

ok = True
def check(cond, text):
    global ok
    print(("ok: " if cond else "FAIL: ") + text)
    ok &= cond

# Sent by ours: sealed in counter order on the wire, never above the tunnel MTU. Short packets
# (acknowledgements, pings) travel apart from the bulk and may overtake it, so the order holds
# for the messages that only bulk can be; every counter is used once.
wire = [p for p in lines("wire2") if p[1] == "wg" and p[2] == "4"]
by_index, bulk_by_index = defaultdict(list), defaultdict(list)
for p in wire:
    by_index[p[3]].append(int(p[4]))
    if int(p[0]) >= SHORT:
        bulk_by_index[p[3]].append(int(p[4]))
check(len(wire) > 1000, f"{len(wire)} transport messages from ours on the wire")
check(all(len(set(c)) == len(c) for c in by_index.values()), "every counter used once per session")
check(all(all(b > a for a, b in zip(c, c[1:])) for c in bulk_by_index.values()),
      "bulk counters strictly increasing per session")
check(max(int(p[0]) for p in wire) <= MTU + 32, "no message above MTU + 32 bytes")
out = bulk_flow(lines("inner2"), "10.77.0.1")
sizes = [int(p[0]) for p in out]
if case == "capture":
    check(max(sizes) == MTU, f"{len(out)} segments reached wireguard-go, largest {max(sizes)} bytes")
else:
    # Our peer received our segmented sends coalesced and merged them again for its stack.
    check(max(sizes) > MTU if offloads == "on" else max(sizes) == MTU,
          f"{len(out)} segments reached our peer's stack, largest {max(sizes)} bytes")
r = retransmits("out")
check(backwards(out) <= r, f"out of order {backwards(out)}, sender retransmits {r}")

# Received by ours: handed to the stack in order, merged only with offloads.
inn = bulk_flow(lines("inner1"), "10.77.0.2")
largest = max(int(p[0]) for p in inn)
r = retransmits("in")
check(backwards(inn) <= r, f"out of order {backwards(inn)} at ours, sender retransmits {r}")
if offloads == "on":
    check(largest > MTU, f"merged frames up to {largest} bytes reached our stack")
else:
    check(largest <= MTU, f"no merged frames without offloads (largest {largest})")
sys.exit(0 if ok else 1)
PY
  ;;
*)
  echo "unknown case $CASE" >&2
  exit 2
  ;;
esac
echo "ok: $CASE"
