# The engine lab's world, sourced by the lab and the benchmark: an "app" namespace with two
# uplinks ("normal" and the tunnel adapter "Kelvor") to two "server" namespaces answering on the
# same address, the programs that stand for apps, and the engine document that routes them.
# Expects ENGINE (the engine binary) and HERE (this folder); sets up everything on sourcing,
# and removes it all on every way out through the traps it installs.
source "$HERE/../lab.sh"
RUN="ke$$"
APP="$RUN-app" NORM="$RUN-normal" GAMES="$RUN-games"
WORK=$(mktemp -d /tmp/kelvor-engine-lab.XXXXXX)
# Servers on addresses that stand for the internet (documentation ranges), and one on the
# user's own network, which the engine must leave alone.
SERVER=198.51.100.9 EXCLUDED=198.51.100.10 SERVER6=2001:db8:9::9
LAN=10.9.9.9 LAN6=fd00:9::9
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
# IPv6 beside it (no duplicate detection: the addresses are usable at once).
ip -n "$APP" addr add fd00:1::2/64 dev normal nodad
ip -n "$APP" addr add fd00:2::2/64 dev Kelvor nodad
ip -n "$NORM" addr add fd00:1::1/64 dev uplink nodad
ip -n "$GAMES" addr add fd00:2::1/64 dev uplink nodad
ip -n "$APP" link set dev normal up
ip -n "$APP" link set dev Kelvor up
ip -n "$NORM" link set dev uplink up
ip -n "$GAMES" link set dev uplink up
for a in "$SERVER/32" "$EXCLUDED/32" "$SERVER6/128" "$LAN/32" "$LAN6/128"; do
  ip -n "$NORM" addr add "$a" dev lo
done
for a in "$SERVER/32" "$SERVER6/128" "$LAN/32" "$LAN6/128"; do
  ip -n "$GAMES" addr add "$a" dev lo
done
# The tunnel's DNS upstream lives on the games side only.
ip -n "$GAMES" addr add 1.1.1.1/32 dev lo
# The app namespace's system resolver is on the normal side (ip netns exec mounts this file).
mkdir -p "/etc/netns/$APP"
echo "nameserver 10.1.0.1" >"/etc/netns/$APP/resolv.conf"
ip -n "$APP" route add default via 10.1.0.1 dev normal
ip -n "$APP" -6 route add default via fd00:1::1 dev normal metric 100
# The tunnel's way out, used by sockets bound to it.
ip -n "$APP" route add default via 10.2.0.1 dev Kelvor metric 500
ip -n "$APP" -6 route add default via fd00:2::1 dev Kelvor metric 500

# --- the servers and the apps ---
start_server() { # ns side log addrs...
  local ns=$1 side=$2 log=$3
  shift 3
  ip netns exec "$ns" /usr/bin/python3 "$HERE/peer.py" serve "$side" "$log" "$@" >"$WORK/$side.out" 2>&1 &
  for _ in $(seq 100); do grep -q ready "$WORK/$side.out" 2>/dev/null && return; sleep 0.05; done
  fail "server $side did not start"
}
start_server "$NORM" normal "$WORK/normal.log" "$SERVER" "$EXCLUDED" "$SERVER6" "$LAN" "$LAN6"
start_server "$GAMES" games "$WORK/games.log" "$SERVER" "$SERVER6" "$LAN" "$LAN6"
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
   {"type":"tun","tag":"apps","interface_name":"KelvorApps","address":["172.30.255.1/30","fd6b:656c:766f:72::1/126"],
    "mtu":1360,"auto_route":true,"strict_route":false,"dns_mode":"disabled","stack":"mixed",
    "route_exclude_address":["$EXCLUDED/32"]}],
 "outbounds":[{"type":"direct","tag":"normal","bind_interface":"normal","inet4_bind_address":"10.1.0.2",
    "inet6_bind_address":"fd00:1::2"},
   {"type":"direct","tag":"games","bind_interface":"Kelvor","inet4_bind_address":"10.2.0.2",
    "inet6_bind_address":"fd00:2::2"},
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

