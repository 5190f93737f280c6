#!/usr/bin/env bash
# The routing engine side by side with no engine, through the engine lab's namespaces: TCP
# throughput (iperf3), the median small-packet round trip of a routed app over TCP and over
# UDP, the median time to a new flow's first answer, and the engine's memory with 1,000 open
# flows; printed with ratios. Runs as root in namespaces named after this run; everything goes
# on every way out.
set -uo pipefail
ENGINE=${KELVOR_ENGINE:-@KELVOR_ENGINE@}
HERE="@PROJECT_SOURCE_DIR@/tests/engine"
SECONDS_PER_RUN=${ENGINE_BENCH_SECONDS:-5}
if [ "$(id -u)" -ne 0 ]; then
  echo "engine_compare: needs root for network namespaces; skipped"
  exit 0
fi
command -v iperf3 >/dev/null || { echo "engine_compare: iperf3 missing; skipped"; exit 0; }
source "$HERE/net.sh"

IPERF="$WORK/apps/game1/iperf3"
cp "$(readlink -f "$(command -v iperf3)")" "$IPERF"
for ns in "$NORM" "$GAMES"; do
  ip netns exec "$ns" iperf3 -s -B "$SERVER" -D --logfile "$WORK/iperf-$ns.log"
done
sleep 0.3
throughput() { # Gbit/s received, as the game's program sees it
  in_app "$IPERF" -c "$SERVER" -t "$SECONDS_PER_RUN" -J |
    /usr/bin/python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))'
}
measure() { # label
  local gbps rtt ttfb
  gbps=$(throughput)
  rtt=$(run_as "$GAME" rtt 2000 "$SERVER")
  udprtt=$(run_as "$GAME" udprtt 2000 "$SERVER")
  ttfb=$(run_as "$GAME" ttfb 200 "$SERVER")
  printf '%-14s %8s Gbit/s %6s us round trip %6s us UDP round trip %6s us to first answer\n' \
    "$1" "$gbps" "$rtt" "$udprtt" "$ttfb"
  eval "${2}_GBPS=$gbps ${2}_RTT=$rtt ${2}_UDPRTT=$udprtt ${2}_TTFB=$ttfb"
}

measure "no engine" BASE
write_document "$WORK/doc.json" "$CTL"
start_engine "$WORK/doc.json" || exit 1
# What the adapter runs with, so runs on different machines can be told apart.
grep -o 'segmentation offload: .*' "$WORK/engine.log"
measure "through engine" ENG
[ -n "${ENGINE_BENCH_STATS:-}" ] && ip -n "$APP" -s link show KelvorApps
/usr/bin/python3 -c "
b, e = $BASE_GBPS, $ENG_GBPS
print('throughput ratio %.2f (target at least 0.50); round trip added %d us (target under 100); UDP round trip added %d us; first answer added %d us'
      % (e / b if b else 0, $ENG_RTT - $BASE_RTT, $ENG_UDPRTT - $BASE_UDPRTT, $ENG_TTFB - $BASE_TTFB))"

rss() { awk '/VmRSS/ {print $2}' "/proc/$ENGINE_PID/status"; }
before=$(rss)
run_as "$GAME" open 1000 "$SERVER" >"$WORK/open.out" 2>&1 &
for _ in $(seq 600); do grep -q ready "$WORK/open.out" && break; sleep 0.1; done
flows=$(ctl "$SECRET" GET /connections | tail -1 | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["connections"]))')
after=$(rss)
echo "engine memory: $((before / 1024)) MiB idle, $((after / 1024)) MiB with $flows open flows ($(((after - before) / (flows > 0 ? flows : 1))) KiB a flow)"
