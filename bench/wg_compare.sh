#!/usr/bin/env bash
# Side-by-side WireGuard lab: TCP throughput (iperf3) over a bare veth pair, through
# wireguard-go on both ends, and through our kelvor-wg on both ends with segmentation offload on
# and off; CPU seconds per GB of the user-space devices; the first echo through a fresh tunnel
# (handshake included); and the median and 99th-percentile round trip of small packets through
# the idle tunnel and while a bulk transfer runs; the receiving side's UDP buffer drops during the
# transfer; printed with ratios.
# WG_BENCH_SECONDS sets the length of each transfer (10 by default; a few for a smoke run),
# WG_BENCH_RUNS how many transfers each rate is the median of (3 by default); WG_BENCH_ONLY=echo
# measures the echoes alone (first, idle), without the transfers.
# The processor's vector features head the table: the data path's lanes differ by them, so
# figures from different machines compare only beside them.
# Runs as root in namespaces named after this run; everything is removed on every way out.
set -euo pipefail
# shellcheck source=../tests/lab.sh
source "@PROJECT_SOURCE_DIR@/tests/lab.sh"
KELVOR_WG=${KELVOR_WG:-@KELVOR_WG@}
SECONDS_PER_RUN=${WG_BENCH_SECONDS:-10}
RUNS=${WG_BENCH_RUNS:-3}
if [ "$(id -u)" -ne 0 ]; then
  echo "wg_compare: needs root for network namespaces; skipped"
  exit 0
fi
for tool in wireguard-go wg iperf3 ping; do
  command -v "$tool" >/dev/null || { echo "wg_compare: $tool missing; skipped"; exit 0; }
done

ID=$$
NS1=kwb1-$ID
NS2=kwb2-$ID
TMP=$(mktemp -d)
PIDS=()
cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  lab_end_namespace "$NS1" "$NS2"
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -f /var/run/wireguard/kbx"$ID"*.sock /var/run/wireguard/kby"$ID"*.sock
  rm -rf "$TMP"
}
lab_traps cleanup

ip netns add "$NS1"
ip netns add "$NS2"
ip link add "kb1-$ID" type veth peer name "kb2-$ID"
ip link set "kb1-$ID" netns "$NS1"
ip link set "kb2-$ID" netns "$NS2"
ip -n "$NS1" addr add 10.201.0.1/24 dev "kb1-$ID"
ip -n "$NS2" addr add 10.201.0.2/24 dev "kb2-$ID"
for ns in "$NS1" "$NS2"; do ip -n "$ns" link set lo up; done
ip -n "$NS1" link set "kb1-$ID" up
ip -n "$NS2" link set "kb2-$ID" up
(
  umask 077
  wg genkey >"$TMP/k1"
  wg genkey >"$TMP/k2"
)

cpu_ticks() { # pid -> utime + stime in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

udp_drops() { # datagrams the receiving side's UDP sockets dropped for a full buffer, so far
  ip netns exec "$NS2" nstat -asz UdpRcvbufErrors Udp6RcvbufErrors |
    awk '/RcvbufErrors/ {s += $2} END {print s + 0}'
}

iperf() { # server-address [seconds] -> bits/s and bytes, "bps bytes"
  ip netns exec "$NS2" iperf3 -s -1 -B "$1" >/dev/null 2>&1 &
  local srv=$!
  PIDS+=($srv)
  sleep 0.5
  ip netns exec "$NS1" iperf3 -c "$1" -t "${2:-$SECONDS_PER_RUN}" -J >"$TMP/iperf.json"
  wait "$srv" || true
  python3 -c "
import json; d = json.load(open('$TMP/iperf.json'))['end']['sum_received']
print(int(d['bits_per_second']), int(d['bytes']))"
}

# iperf_runs ADDRESS: WG_BENCH_RUNS transfers one after the other; prints "median_bps
# total_bytes". One transfer's rate moves a lot from run to run on a small machine (the bare
# pair most of all), so each rate in the table is the median of these.
iperf_runs() {
  local rows=()
  for _ in $(seq "$RUNS"); do rows+=("$(iperf "$1")"); done
  printf '%s\n' "${rows[@]}" | python3 -c "
import statistics, sys
rows = [list(map(int, line.split())) for line in sys.stdin if line.strip()]
print(int(statistics.median(r[0] for r in rows)), sum(r[1] for r in rows))"
}

# idle_rtt ADDRESS: 56-byte echoes every 10 ms through the idle path; prints "median_ms p99_ms".
idle_rtt() {
  ip netns exec "$NS1" ping -i 0.01 -c 200 -s 56 "$1" >"$TMP/ping.txt" || true
  rtt_stats "$TMP/ping.txt"
}

rtt_stats() { # ping output -> "median_ms p99_ms"
  python3 - "$1" <<'PY'
import re, statistics, sys
t = sorted(float(m) for m in re.findall(r"time=([0-9.]+) ms", open(sys.argv[1]).read()))
if not t:
    print("-1 -1")
else:
    print(f"{statistics.median(t):.3f} {t[min(len(t) - 1, int(len(t) * 0.99))]:.3f}")
PY
}

# loaded_rtt ADDRESS: small-packet round trips (56-byte echoes every 10 ms) while a bulk
# transfer runs the other way through the same tunnel; prints "median_ms p99_ms".
loaded_rtt() {
  local secs=$((SECONDS_PER_RUN / 2 + 1))
  iperf "$1" "$secs" >/dev/null &
  local bulk=$!
  sleep 1 # the transfer is under way
  ip netns exec "$NS1" ping -i 0.01 -c $(((secs - 1) * 90)) -s 56 "$1" >"$TMP/ping.txt" || true
  wait "$bulk" || true
  rtt_stats "$TMP/ping.txt"
}

# start_pair KIND: one implementation on both ends, configured and up; sets P1 and P2.
start_pair() {
  local kind=$1
  local if1="kbx$ID$kind" if2="kby$ID$kind"
  local flags=()
  [ "$kind" = nooff ] && flags=(--offloads=off)
  # WG_BENCH_OURS_FLAGS: extra runner flags for ours (--crypto-threads=0 to compare).
  [ "$kind" = go ] || flags+=(${WG_BENCH_OURS_FLAGS:-})
  if [ "$kind" = go ]; then
    ip netns exec "$NS1" env WG_PROCESS_FOREGROUND=1 wireguard-go "$if1" >/dev/null 2>&1 &
    P1=$!
    ip netns exec "$NS2" env WG_PROCESS_FOREGROUND=1 wireguard-go "$if2" >/dev/null 2>&1 &
    P2=$!
  else
    ip netns exec "$NS1" "$KELVOR_WG" -f "${flags[@]}" "$if1" 2>/dev/null &
    P1=$!
    ip netns exec "$NS2" "$KELVOR_WG" -f "${flags[@]}" "$if2" 2>/dev/null &
    P2=$!
  fi
  PIDS+=($P1 $P2)
  for _ in $(seq 100); do
    [ -S "/var/run/wireguard/$if1.sock" ] && [ -S "/var/run/wireguard/$if2.sock" ] && break
    sleep 0.05
  done
  ip netns exec "$NS1" wg set "$if1" private-key "$TMP/k1" listen-port 51000 \
    peer "$(wg pubkey <"$TMP/k2")" endpoint 10.201.0.2:51000 allowed-ips 10.202.0.2/32
  ip netns exec "$NS2" wg set "$if2" private-key "$TMP/k2" listen-port 51000 \
    peer "$(wg pubkey <"$TMP/k1")" endpoint 10.201.0.1:51000 allowed-ips 10.202.0.1/32
  ip -n "$NS1" addr add 10.202.0.1/24 dev "$if1"
  ip -n "$NS2" addr add 10.202.0.2/24 dev "$if2"
  ip -n "$NS1" link set "$if1" up
  ip -n "$NS2" link set "$if2" up
  sleep 0.3 # both implementations get the same settling time after the link comes up
}

stop_pair() {
  kill "$P1" "$P2" 2>/dev/null || true
  wait "$P1" "$P2" 2>/dev/null || true
  ip -n "$NS1" link del "kbx$ID$1" 2>/dev/null || true
  ip -n "$NS2" link del "kby$ID$1" 2>/dev/null || true
}

# run_device KIND: measures one implementation and prints
# "bps bytes cpu_seconds first_echo_ms median_ms p99_ms idle_median_ms idle_p99_ms drops".
run_device() {
  local kind=$1 echoes=()
  # First echo: the round trip of the very first ping through freshly started devices, which
  # waits for the whole handshake; the median of five starts, as one start is noisy.
  for _ in 1 2 3 4 5; do
    start_pair "$kind"
    echoes+=("$(ip netns exec "$NS1" ping -c 1 -W 3 10.202.0.2 |
      sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p')")
    stop_pair "$kind"
  done
  local hs
  hs=$(printf '%s\n' "${echoes[@]}" | python3 -c "
import statistics, sys
v = [float(x) for x in sys.stdin.read().split()]
print(statistics.median(v) if v else -1)")
  start_pair "$kind"
  local c0 c1 d0 d1 bps=0 bytes=0 med=-1 p99=-1
  local hz imed ip99
  hz=$(getconf CLK_TCK)
  read -r imed ip99 < <(idle_rtt 10.202.0.2)
  d0=$(udp_drops)
  c0=$(($(cpu_ticks "$P1") + $(cpu_ticks "$P2")))
  if [ "$ONLY" != echo ]; then
    read -r bps bytes < <(iperf_runs 10.202.0.2)
    read -r med p99 < <(loaded_rtt 10.202.0.2)
  fi
  c1=$(($(cpu_ticks "$P1") + $(cpu_ticks "$P2")))
  d1=$(udp_drops)
  echo "$bps $bytes $(python3 -c "print(($c1 - $c0) / $hz)") $hs $med $p99 $imed $ip99 $((d1 - d0))"
  stop_pair "$kind"
}

ONLY=${WG_BENCH_ONLY:-}
# The vector features the data path chooses its lanes by, as the processor reports them.
features=$(grep -m1 -o -w -e avx2 -e avx512f -e avx512bw -e avx512ifma /proc/cpuinfo |
  sort -u | tr '\n' ' ')
echo "wg_compare: $SECONDS_PER_RUN s of iperf3 TCP per run, median of $RUNS runs," \
  "namespaces $NS1/$NS2, $(nproc) CPUs"
echo "processor: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1);" \
  "vector features: ${features:-none of avx2, avx512f, avx512bw, avx512ifma}"
bare_bps=0
[ "$ONLY" = echo ] || read -r bare_bps _ < <(iperf_runs 10.201.0.2)
read -r bare_med bare_p99 < <(idle_rtt 10.201.0.2)
read -r -a go < <(run_device go)
read -r -a ours < <(run_device kelvor)
read -r -a nooff < <(run_device nooff)

python3 - "$bare_bps" "$bare_med" "$bare_p99" "${go[@]}" "${ours[@]}" "${nooff[@]}" <<'PY'
import sys
v = list(map(float, sys.argv[1:]))
bare, bare_med, bare_p99, rows = v[0], v[1], v[2], {}
nan = float("nan")
for i, name in enumerate(["wireguard-go", "kelvor-wg", "kelvor-wg no offload"]):
    bps, nbytes, cpu, hs, med, p99, imed, ip99, drops = v[3 + 9 * i: 12 + 9 * i]
    rows[name] = dict(bps=bps if bps else nan, cpu_gb=cpu / (nbytes / 1e9) if nbytes else nan,
                      hs=hs, med=med, p99=p99, imed=imed, ip99=ip99, drops=drops)
bare = bare if bare else nan
print(f"{'':22}{'Mbit/s':>9}{'of bare':>9}{'CPU s/GB':>10}{'first echo':>12}"
      f"{'idle med/p99':>16}{'loaded med/p99':>18}{'UDP drops':>11}")
print(f"{'bare veth':22}{bare/1e6:9.0f}{1:9.3f}{'-':>10}{'-':>12}"
      f"{bare_med:8.3f}/{bare_p99:<7.3f}{'-':>18}{'-':>11}")
for name, r in rows.items():
    print(f"{name:22}{r['bps']/1e6:9.0f}{r['bps']/bare:9.3f}{r['cpu_gb']:10.2f}{r['hs']:12.2f}"
          f"{r['imed']:8.3f}/{r['ip99']:<7.3f}{r['med']:9.3f}/{r['p99']:<8.3f}{r['drops']:11.0f}")
print("(first echo: the first ping's round trip through a fresh tunnel, handshake included,")
print(" median of five fresh starts, ms; idle and loaded: 56-byte echoes every 10 ms through the")
print(" idle tunnel and while iperf3 runs through it, median/p99 ms; UDP drops: messages the")
print(" receiving side's UDP socket dropped for a full buffer during the transfer, where a")
print(" coalesced message of many datagrams counts once)")
go, ours, off = rows["wireguard-go"], rows["kelvor-wg"], rows["kelvor-wg no offload"]
print(f"ratio kelvor-wg / wireguard-go: throughput {ours['bps']/go['bps']:.2f}x, "
      f"CPU per GB {ours['cpu_gb']/go['cpu_gb']:.2f}x, first echo {ours['hs']/go['hs']:.2f}x, "
      f"loaded median {ours['med']/go['med']:.2f}x, loaded p99 {ours['p99']/go['p99']:.2f}x")
print(f"offload on / off: throughput {ours['bps']/off['bps']:.2f}x, "
      f"CPU per GB {ours['cpu_gb']/off['cpu_gb']:.2f}x")
print(f"kelvor-wg loaded minus idle: median {ours['med']-ours['imed']:+.3f} ms, "
      f"p99 {ours['p99']-ours['ip99']:+.3f} ms (target: both at most +1 ms)")
print(f"idle echo: kelvor-wg {ours['imed']:.3f} ms median, {ours['imed']/go['imed']:.2f}x "
      f"wireguard-go's, {ours['imed']-bare_med:+.3f} ms over bare veth; p99 "
      f"{ours['ip99']-go['ip99']:+.3f} ms against wireguard-go's")
PY
