#!/usr/bin/env bash
# The engine in a namespace lab: an "app" namespace holding the engine with two uplinks, one
# standing for the normal adapter and one for the tunnel adapter "Kelvor", each leading to a
# "server" namespace that answers on the same address and records what reached it. Programs
# started from different copied executables show which flows the engine sends where.
# Usage: lab.sh <kelvor-engine>
set -uo pipefail
ENGINE=$(readlink -f "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }

source "$HERE/net.sh"

# --- a bad document leaves nothing behind ---
write_document "$WORK/bad.json" "$CTL"
sed -i 's/"mtu":1360/"mtu":1360,"colour":"blue"/' "$WORK/bad.json"
out=$(in_app "$ENGINE" run -c "$WORK/bad.json" 2>&1)
expect "bad document fails" 1 "$?"
grep -q 'inbounds\[2\].colour: unknown key' <<<"$out" || fail "bad document error: $out"
expect "bad document leaves nothing" "" "$(footprint)"

# A document that parses but cannot be served (its controller port is taken) fails after the
# adapter and routing went up: they must go again.
in_app python3 -c "import socket,time; s=socket.socket(); s.bind(('127.0.0.1',9091)); s.listen(); print('ready',flush=True); time.sleep(60)" >"$WORK/busy.out" &
BUSY=$!
for _ in $(seq 100); do grep -q ready "$WORK/busy.out" && break; sleep 0.05; done
write_document "$WORK/busy.json" 127.0.0.1:9091
out=$(in_app "$ENGINE" run -c "$WORK/busy.json" 2>&1)
expect "unservable document fails" 1 "$?"
grep -q 'controller: cannot listen' <<<"$out" || fail "unservable document error: $out"
expect "unservable document leaves nothing" "" "$(footprint)"
kill "$BUSY" 2>/dev/null
wait "$BUSY" 2>/dev/null

# --- routing by app ---
write_document "$WORK/doc.json" "$CTL"
# Several adapter queues here, one in the plain run at the end: both reader set-ups are used.
export KELVOR_ENGINE_QUEUES=3
start_engine "$WORK/doc.json" || exit 1

# --- a local program cannot take over a flow that waits at the engine's listener ---
# A bare SYN (first flow, so its listener port is the first one, 10000) that no socket will
# complete leaves its flow waiting; a program then connects to the listener from that port.
in_app /usr/bin/python3 "$HERE/peer.py" syn "$SERVER" 7000 >/dev/null
LPORT=$(in_app ss -ltnH src 172.30.255.1 | awk '{print $4}' | sed 's/.*://')
expect "local program stealing a waiting flow" refused \
  "$(in_app /usr/bin/python3 "$HERE/peer.py" steal 172.30.255.1 "$LPORT" 10000 8)"

expect "game tcp" "games game-tcp" "$(run_as "$GAME" tcp game-tcp "$SERVER")"
expect "game udp" "games game-udp" "$(run_as "$GAME" udp game-udp "$SERVER")"
expect "game's child tcp" "games child-tcp" "$(run_as "$GAME" child child-tcp "$SERVER" "$HELPER")"
expect "other tcp" "normal other-tcp" "$(run_as "$OTHER" tcp other-tcp "$SERVER")"
expect "other udp" "normal other-udp" "$(run_as "$OTHER" udp other-udp "$SERVER")"
expect "protected app tcp" "normal web-tcp" "$(run_as "$WEB" tcp web-tcp "$SERVER")"
expect "protected app udp" "normal web-udp" "$(run_as "$WEB" udp web-udp "$SERVER")"
expect "excluded address" "normal game-excluded" "$(run_as "$GAME" tcp game-excluded "$EXCLUDED")"
sort "$WORK/games.log" | tr '\n' ' ' >"$WORK/games.sorted"
expect "games side saw only the game" "tcp child-tcp tcp game-tcp udp game-udp " "$(cat "$WORK/games.sorted")"
: >"$WORK/games.log"
grep -v excluded "$WORK/normal.log" | grep -q game &&
  fail "normal side saw a game flow: $(cat "$WORK/normal.log")"

# --- what the engine cannot or must not relay keeps the normal connection ---
expect "game tcp to the LAN" "normal lan-tcp" "$(run_as "$GAME" tcp lan-tcp "$LAN")"
expect "game udp to the LAN" "normal lan-udp" "$(run_as "$GAME" udp lan-udp "$LAN")"
expect "game udp6 to the LAN" "normal lan-udp6" "$(run_as "$GAME" udp lan-udp6 "$LAN6")"
in_app ping -c 1 -W 2 "$SERVER" >/dev/null
expect "ping while the engine runs" 0 "$?"
in_app ping -6 -c 1 -W 2 "$SERVER6" >/dev/null
expect "ping6 while the engine runs" 0 "$?"
# Larger than the adapter's MTU: the system hands it over in pieces.
expect "other app's 3000-byte datagram" "normal big-other whole" \
  "$(run_as "$OTHER" big big-other "$SERVER" 3000)"
expect "other app's 3000-byte datagram over IPv6" "normal big-other6 whole" \
  "$(run_as "$OTHER" big big-other6 "$SERVER6" 3000)"
expect "game's 3000-byte datagram" "games big-game whole" "$(run_as "$GAME" big big-game "$SERVER" 3000)"

# --- many one-shot flows: the engine stays up and routing, and gives its threads back ---
expect "1,000 one-shot datagrams to distinct ports" "sent 1000" "$(run_as "$OTHER" oneshots 1000 "$SERVER" 20000)"
kill -0 "$ENGINE_PID" 2>/dev/null
expect "engine alive after 1,000 one-shot flows" 0 "$?"
expect "game udp after the one-shot flows" "games after-oneshots" "$(run_as "$GAME" udp after-oneshots "$SERVER")"
expect "other tcp after the one-shot flows" "normal after-oneshots-tcp" "$(run_as "$OTHER" tcp after-oneshots-tcp "$SERVER")"
threads() { awk '/^Threads:/ {print $2}' "/proc/$ENGINE_PID/status"; }
# Idle pool threads end after ten seconds; a flow that held its thread would keep it a minute.
for _ in $(seq 300); do [ "$(threads)" -le 40 ] && break; sleep 0.1; done
t=$(threads)
[ "$t" -le 40 ] && echo "ok: engine threads back to $t" || fail "engine still holds $t threads after one-shot flows"

# --- an app's socket closed and its port taken by another app's: a new flow, decided anew ---
expect "port reused by another app" "games reuse-game normal reuse-other" \
  "$(run_as "$GAME" reuse reuse-game "$SERVER" "$OTHER" reuse-other)"

# Bulk traffic comes from the adapter as super-packets and goes back whole; a batch of
# datagrams sent in one call comes as one and leaves as datagrams.
bulk_checks() { # offloads, queues
  grep -q "segmentation offload: $1; $2 adapter queues" "$WORK/engine.log" ||
    fail "engine did not report offload $1: $(grep offload "$WORK/engine.log")"
  expect "game bulk tcp ($1)" "games bulk-game intact" "$(run_as "$GAME" bulk bulk-game "$SERVER" 16)"
  expect "other bulk tcp ($1)" "normal bulk-other intact" "$(run_as "$OTHER" bulk bulk-other "$SERVER" 4)"
  expect "game udp batch ($1)" "games gso-0 games gso-1 games gso-2" "$(run_as "$GAME" udpgso gso "$SERVER")"
}
bulk_checks "TCP and UDP" 3

# The same over IPv6: the adapter's inet6 address, a v6 server address on both sides.
expect "game tcp6" "games game-tcp6" "$(run_as "$GAME" tcp game-tcp6 "$SERVER6")"
expect "game udp6" "games game-udp6" "$(run_as "$GAME" udp game-udp6 "$SERVER6")"
expect "other tcp6" "normal other-tcp6" "$(run_as "$OTHER" tcp other-tcp6 "$SERVER6")"
expect "other udp6" "normal other-udp6" "$(run_as "$OTHER" udp other-udp6 "$SERVER6")"
expect "game bulk tcp6" "games bulk-game6 intact" "$(run_as "$GAME" bulk bulk-game6 "$SERVER6" 8)"
expect "game udp6 batch" "games gso6-0 games gso6-1 games gso6-2" "$(run_as "$GAME" udpgso gso6 "$SERVER6")"
grep -q "other-.*6" "$WORK/games.log" && fail "games side saw the other app over IPv6"

# A launcher's downloads are told apart by the name its flows' first bytes carry.
for kind in http tls quic quic2; do
  expect "launcher download by $kind" games "$(run_as "$LAUNCHER" "$kind" dl.cdn.example.test "$SERVER")"
  expect "launcher other name by $kind" normal "$(run_as "$LAUNCHER" "$kind" www.example.test "$SERVER")"
done
expect "launcher unsniffable tcp" "normal launcher-plain" "$(run_as "$LAUNCHER" tcp launcher-plain "$SERVER")"
expect "launcher unsniffable udp" "normal launcher-udp" "$(run_as "$LAUNCHER" udp launcher-udp "$SERVER")"

# --- DNS: the listener's queries leave through "games", IPv4 only; others use the system's ---
query() { in_app /usr/bin/python3 "$HERE/peer.py" query "$@"; }
expect "dns through the tunnel" 10.7.7.7 "$(query 127.77.0.53 voice.discord.test 1)"
expect "dns ipv4 only" empty "$(query 127.77.0.53 voice.discord.test 28)"
expect "dns upstream saw only the A query" "dns voice.discord.test 1" "$(cat "$WORK/games-dns.log")"
expect "dns by the local server" 10.6.6.6 "$(query 127.77.0.54 www.example.test 1)"
expect "dns local server's upstream" "dns www.example.test 1" "$(cat "$WORK/normal-dns.log")"

# --- the controller ---
expect "wrong secret" 401 "$(ctl wrong GET /connections | sed -n 1p)"
expect "missing secret" 401 "$(ctl "" GET /connections | sed -n 1p)"
expect "wrong secret on a selector" 401 "$(ctl wrong PUT /proxies/app:game1 '{"name":"normal"}' | sed -n 1p)"
expect "unknown path" 404 "$(ctl "$SECRET" GET /configs | sed -n 1p)"
expect "selector now" games "$(ctl "$SECRET" GET /proxies/app:game1 | tail -1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["now"])')"

run_as "$GAME" hold held "$SERVER" >"$WORK/hold1.out" 2>&1 &
HOLD1=$!
for _ in $(seq 100); do grep -q games "$WORK/hold1.out" && break; sleep 0.05; done
flow_field() { # field expression over the first tcp flow of the game
  ctl "$SECRET" GET /connections | tail -1 | python3 -c "
import json, sys
flows = [f for f in json.load(sys.stdin)['connections']
         if f['metadata']['processPath'] == '$GAME' and f['metadata']['network'] == 'tcp']
print($1 if flows else 'none')"
}
expect "flow chains" "['games', 'app:game1']" "$(flow_field "flows[0]['chains']")"
expect "flow process" "game tcp" "$(flow_field "flows[0]['metadata']['process'] + ' ' + flows[0]['metadata']['network']")"
b1=$(flow_field "flows[0]['upload'] + flows[0]['download']")
sleep 0.3
b2=$(flow_field "flows[0]['upload'] + flows[0]['download']")
[ "$b1" != none ] && [ "$b2" -gt "$b1" ] && echo "ok: byte counts grow ($b1 -> $b2)" ||
  fail "byte counts do not grow: $b1 -> $b2"

expect "switch selector" 204 "$(ctl "$SECRET" PUT /proxies/app:game1 '{"name":"normal"}' | sed -n 1p)"
expect "bad choice" 400 "$(ctl "$SECRET" PUT /proxies/app:game1 '{"name":"elsewhere"}' | sed -n 1p)"
for _ in $(seq 100); do grep -q closed "$WORK/hold1.out" && break; sleep 0.05; done
expect "switch closes the existing flow" "closed" "$(tail -1 "$WORK/hold1.out")"
expect "new game flow after switch" "normal game-after" "$(run_as "$GAME" tcp game-after "$SERVER")"
expect "new game udp after switch" "normal game-udp-after" "$(run_as "$GAME" udp game-udp-after "$SERVER")"

run_as "$GAME" hold held2 "$SERVER" >"$WORK/hold2.out" 2>&1 &
for _ in $(seq 100); do grep -q normal "$WORK/hold2.out" && break; sleep 0.05; done
id=$(flow_field "flows[0]['id']")
expect "delete a flow" 204 "$(ctl "$SECRET" DELETE "/connections/$id" | sed -n 1p)"
for _ in $(seq 100); do grep -q closed "$WORK/hold2.out" && break; sleep 0.05; done
expect "delete closes the flow" "closed" "$(tail -1 "$WORK/hold2.out")"

# --- no flow escapes: many short flows of two apps while the game's selector flips ---
: >"$WORK/games.log"
: >"$WORK/normal.log"
run_as "$GAME" flows 600 g "$SERVER" "$CTL" "$SECRET" app:game1 >"$WORK/flows-game.out" 2>&1 &
GAME_FLOWS=$!
run_as "$OTHER" flows 600 o "$SERVER" "$CTL" "$SECRET" - >"$WORK/flows-other.out" 2>&1
wait "$GAME_FLOWS"
/usr/bin/python3 - "$WORK" <<'PY' || fail "flows escaped (see above)"
import sys
work = sys.argv[1]
seen = {}
for side in ("games", "normal"):
    for line in open(f"{work}/{side}.log"):
        seen.setdefault(line.split()[1], set()).add(side)
bad = total = 0
for name in ("flows-game.out", "flows-other.out"):
    for line in open(f"{work}/{name}"):
        parts = line.split()
        if len(parts) != 3:
            print("unexpected:", line.strip()); bad += 1; continue
        tag, want, got = parts
        total += 1
        if got != want or seen.get(tag) != {want}:
            print(f"{tag}: began under {want}, answered by {got}, seen on {sorted(seen.get(tag, []))}")
            bad += 1
print(f"{total} flows, {bad} off their side")
sys.exit(1 if bad or total != 1200 else 0)
PY

# --- ending ---
kill -TERM "$ENGINE_PID"
wait "$ENGINE_PID"
expect "SIGTERM ends the engine cleanly" 0 "$?"
ENGINE_PID=""
expect "SIGTERM leaves nothing" "" "$(footprint)"

start_engine "$WORK/doc.json" || exit 1
[ -n "$(footprint)" ] || fail "running engine has no footprint"
kill -KILL "$ENGINE_PID"
wait "$ENGINE_PID" 2>/dev/null
ENGINE_PID=""
in_app "$ENGINE" cleanup
expect "SIGKILL then clean-up leaves nothing" "" "$(footprint)"
# An adapter whose descriptor outlived its engine goes with the clean-up too.
ip -n "$APP" tuntap add dev KelvorApps mode tun
in_app "$ENGINE" cleanup
expect "clean-up removes a left-over adapter" "" "$(footprint)"

# Every frame the system handed the engines so far was sound.
grep "malformed frames" "$WORK/engine.log" && fail "engine dropped frames of the system's own"

# The plain adapter, as on a system without offloads.
: >"$WORK/engine.log"
export KELVOR_ENGINE_OFFLOADS=off KELVOR_ENGINE_QUEUES=1
start_engine "$WORK/doc.json" || exit 1
unset KELVOR_ENGINE_OFFLOADS KELVOR_ENGINE_QUEUES
expect "game tcp (offloads off)" "games game-plain" "$(run_as "$GAME" tcp game-plain "$SERVER")"
bulk_checks off 1
kill -TERM "$ENGINE_PID"
wait "$ENGINE_PID"
ENGINE_PID=""
expect "offloads off leaves nothing" "" "$(footprint)"

# --- at the thread ceiling a new flow is refused and the engine goes on ---
# Two held TCP flows take the four threads allowed; the third flow is refused, and once one
# held flow ends its threads serve the next.
export KELVOR_ENGINE_MAX_THREADS=4
start_engine "$WORK/doc.json" || exit 1
unset KELVOR_ENGINE_MAX_THREADS
(exec ip netns exec "$APP" "$GAME" "$HERE/peer.py" hold cap1 "$SERVER") >"$WORK/cap1.out" 2>&1 &
CAP1=$!
(exec ip netns exec "$APP" "$GAME" "$HERE/peer.py" hold cap2 "$SERVER") >"$WORK/cap2.out" 2>&1 &
CAP2=$!
for _ in $(seq 100); do grep -q games "$WORK/cap1.out" && grep -q games "$WORK/cap2.out" && break; sleep 0.05; done
expect "flow beyond the thread ceiling refused" "" "$(run_as "$GAME" tcp cap3 "$SERVER" 2>/dev/null)"
kill -0 "$ENGINE_PID" 2>/dev/null
expect "engine alive at the thread ceiling" 0 "$?"
kill "$CAP1"
wait "$CAP1" 2>/dev/null
for _ in $(seq 50); do
  out=$(run_as "$GAME" tcp cap4 "$SERVER" 2>/dev/null)
  [ "$out" = "games cap4" ] && break
  sleep 0.1
done
expect "flow served once threads are free" "games cap4" "$out"
kill "$CAP2"
wait "$CAP2" 2>/dev/null
kill -TERM "$ENGINE_PID"
wait "$ENGINE_PID"
ENGINE_PID=""
grep -q "refused [0-9]* flows for want of threads" "$WORK/engine.log" ||
  fail "engine did not report the refused flow"
expect "thread ceiling run leaves nothing" "" "$(footprint)"

[ "$FAILS" -eq 0 ] || { echo "engine log:"; cat "$WORK/engine.log"; exit 1; }
echo "engine lab: all checks passed"
