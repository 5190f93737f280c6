#!/usr/bin/env bash
# The engine in a namespace lab: an "app" namespace holding the engine with two uplinks, one
# standing for the normal adapter and one for the tunnel adapter "Kelvor", each leading to a
# "server" namespace that answers on the same address and records what reached it. Programs
# started from different copied executables show which flows the engine sends where.
# Usage: lab.sh <kelvor-engine>
set -uo pipefail
ENGINE=$(readlink -f "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lab.sh"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }

RUN="ke$$"
APP="$RUN-app" NORM="$RUN-normal" GAMES="$RUN-games"
WORK=$(mktemp -d /tmp/kelvor-engine-lab.XXXXXX)
SERVER=10.9.9.9 EXCLUDED=10.9.9.10
CTL=127.0.0.1:9090
SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
FAILS=0
ENGINE_PID=""

cleanup() {
  [ -n "$ENGINE_PID" ] && kill -KILL "$ENGINE_PID" 2>/dev/null
  lab_end_namespace "$APP" "$NORM" "$GAMES"
  rm -rf "/etc/netns/$APP"
  rm -rf "$WORK"
}
lab_traps cleanup

fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
expect() { # name, want, got
  if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: want \"$2\", got \"$3\""; fi
}
in_app() { ip netns exec "$APP" "$@"; }
ctl() { in_app /usr/bin/python3 "$HERE/peer.py" ctl "$CTL" "$@"; }

# --- the network ---
for ns in "$APP" "$NORM" "$GAMES"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$APP" link add normal type veth peer name uplink netns "$NORM"
ip -n "$APP" link add Kelvor type veth peer name uplink netns "$GAMES"
ip -n "$APP" addr add 10.1.0.2/24 dev normal
ip -n "$APP" addr add 10.2.0.2/24 dev Kelvor
ip -n "$NORM" addr add 10.1.0.1/24 dev uplink
ip -n "$GAMES" addr add 10.2.0.1/24 dev uplink
ip -n "$APP" link set dev normal up
ip -n "$APP" link set dev Kelvor up
ip -n "$NORM" link set dev uplink up
ip -n "$GAMES" link set dev uplink up
ip -n "$NORM" addr add "$SERVER/32" dev lo
ip -n "$NORM" addr add "$EXCLUDED/32" dev lo
ip -n "$GAMES" addr add "$SERVER/32" dev lo
# The tunnel's DNS upstream lives on the games side only.
ip -n "$GAMES" addr add 1.1.1.1/32 dev lo
# The app namespace's system resolver is on the normal side (ip netns exec mounts this file).
mkdir -p "/etc/netns/$APP"
echo "nameserver 10.1.0.1" >"/etc/netns/$APP/resolv.conf"
ip -n "$APP" route add default via 10.1.0.1 dev normal
# The tunnel's way out, used by sockets bound to it.
ip -n "$APP" route add default via 10.2.0.1 dev Kelvor metric 500

# --- the servers and the apps ---
start_server() { # ns side log addrs...
  local ns=$1 side=$2 log=$3
  shift 3
  ip netns exec "$ns" /usr/bin/python3 "$HERE/peer.py" serve "$side" "$log" "$@" >"$WORK/$side.out" 2>&1 &
  for _ in $(seq 100); do grep -q ready "$WORK/$side.out" 2>/dev/null && return; sleep 0.05; done
  fail "server $side did not start"
}
start_server "$NORM" normal "$WORK/normal.log" "$SERVER" "$EXCLUDED"
start_server "$GAMES" games "$WORK/games.log" "$SERVER"
start_dns() { # ns side answer addr
  ip netns exec "$1" /usr/bin/python3 "$HERE/peer.py" dns "$2" "$3" "$WORK/$2-dns.log" "$4" >"$WORK/$2-dns.out" 2>&1 &
  for _ in $(seq 100); do grep -q ready "$WORK/$2-dns.out" 2>/dev/null && return; sleep 0.05; done
  fail "DNS server $2 did not start"
}
start_dns "$GAMES" games 10.7.7.7 1.1.1.1
start_dns "$NORM" normal 10.6.6.6 10.1.0.1

# The system interpreter itself (not a wrapper script), copied under other names.
PY=$(readlink -f /usr/bin/python3)
mkdir -p "$WORK/apps/game1/bin" "$WORK/apps/other" "$WORK/apps/Browsers/game1" "$WORK/apps/launcher1"
GAME="$WORK/apps/game1/game"
HELPER="$WORK/apps/game1/bin/helper"
OTHER="$WORK/apps/other/other"
# A protected program whose folder name also matches the game's pattern.
WEB="$WORK/apps/Browsers/game1/web"
LAUNCHER="$WORK/apps/launcher1/launcher"
for exe in "$GAME" "$HELPER" "$OTHER" "$WEB" "$LAUNCHER"; do cp "$PY" "$exe"; done
run_as() { local exe=$1; shift; in_app "$exe" "$HERE/peer.py" "$@"; }

write_document() { # path, controller
  cat >"$1" <<JSON
{"log":{"level":"warn","timestamp":true},
 "dns":{"servers":[{"type":"local","tag":"normal-dns"},
   {"type":"udp","tag":"discord-dns-upstream","server":"1.1.1.1","detour":"games"}],
   "rules":[{"inbound":["discord-dns"],"action":"route","server":"discord-dns-upstream","strategy":"ipv4_only"}],
   "final":"normal-dns"},
 "inbounds":[{"type":"direct","tag":"discord-dns","listen":"127.77.0.53","listen_port":53},
   {"type":"direct","tag":"other-dns","listen":"127.77.0.54","listen_port":53},
   {"type":"tun","tag":"apps","interface_name":"KelvorApps","address":["172.30.255.1/30"],
    "mtu":1360,"auto_route":true,"strict_route":false,"dns_mode":"disabled","stack":"mixed",
    "route_exclude_address":["$EXCLUDED/32"]}],
 "outbounds":[{"type":"direct","tag":"normal","bind_interface":"normal","inet4_bind_address":"10.1.0.2"},
   {"type":"direct","tag":"games","bind_interface":"Kelvor","inet4_bind_address":"10.2.0.2"},
   {"type":"selector","tag":"app:game1","outbounds":["normal","games"],"default":"games",
    "interrupt_exist_connections":true},
   {"type":"selector","tag":"app:launcher1","outbounds":["normal","games"],"default":"normal",
    "interrupt_exist_connections":true},
   {"type":"selector","tag":"download:launcher1","outbounds":["normal","games"],"default":"games",
    "interrupt_exist_connections":true}],
 "route":{"final":"normal","find_process":true,"default_domain_resolver":"normal-dns","rules":[
   {"inbound":["discord-dns","other-dns"],"action":"hijack-dns"},
   {"process_path":["$ENGINE"],"action":"reject"},
   {"process_path_regex":["(?i)/Browsers/"],"action":"route","outbound":"normal","udp_connect":true},
   {"process_path_regex":["^$WORK/apps/game1/"],"network":["tcp","udp"],"action":"route",
    "outbound":"app:game1","udp_connect":true},
   {"process_path_regex":["^$WORK/apps/launcher1/"],"network":["tcp","udp"],"action":"sniff",
    "sniffer":["http","tls","quic"],"timeout":"100ms"},
   {"process_path_regex":["^$WORK/apps/launcher1/"],"domain_suffix":["cdn.example.test"],
    "network":["tcp","udp"],"action":"route","outbound":"download:launcher1","udp_connect":true},
   {"process_path_regex":["^$WORK/apps/launcher1/"],"network":["tcp","udp"],"action":"route",
    "outbound":"app:launcher1","udp_connect":true},
   {"network":"udp","action":"route","outbound":"normal","udp_connect":true}]},
 "experimental":{"clash_api":{"external_controller":"$2","secret":"$SECRET","default_mode":"rule"}}}
JSON
}

# Nothing of the engine's is left in the app namespace: no adapter, rule or route table.
footprint() {
  {
    ip -n "$APP" -o link show KelvorApps 2>/dev/null | awk '{print "link", $2}'
    ip -n "$APP" rule show | grep -E '^887[0-2]:'
    ip -n "$APP" -6 rule show | grep -E '^887[0-2]:'
    ip -n "$APP" route show table 7340 2>/dev/null
  } | tr '\n' ' '
}

start_engine() { # document
  # Started directly (not through a shell function), so $! is the engine itself.
  ip netns exec "$APP" "$ENGINE" run -c "$1" >>"$WORK/engine.log" 2>&1 &
  ENGINE_PID=$!
  for _ in $(seq 100); do
    [ "$(ctl "$SECRET" GET /connections 2>/dev/null | sed -n 1p)" = 200 ] && return 0
    kill -0 "$ENGINE_PID" 2>/dev/null || break
    sleep 0.05
  done
  fail "engine did not start"
  cat "$WORK/engine.log"
  return 1
}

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
start_engine "$WORK/doc.json" || exit 1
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

# A launcher's downloads are told apart by the name its flows' first bytes carry.
for kind in http tls quic; do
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

[ "$FAILS" -eq 0 ] || { echo "engine log:"; cat "$WORK/engine.log"; exit 1; }
echo "engine lab: all checks passed"
