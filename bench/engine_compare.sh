#!/usr/bin/env bash
# The routing engine side by side with no engine, through the engine lab's namespaces: TCP
# throughput (iperf3), the median small-packet round trip of a routed app over TCP and over
# UDP, the median time to a new flow's first answer, and the engine's memory with 1,000 open
# flows. Rounds without and with the engine alternate in one run; the medians and the spread
# of the per-round throughput ratio are printed. Runs as root in namespaces named after this
# run; everything goes on every way out.
set -uo pipefail
ENGINE=${KELVOR_ENGINE:-@KELVOR_ENGINE@}
HERE="@PROJECT_SOURCE_DIR@/tests/engine"
SECONDS_PER_RUN=${ENGINE_BENCH_SECONDS:-3}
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
# One round of every figure: Gbit/s, then the three latencies in microseconds.
round() {
  echo "$(throughput) $(run_as "$GAME" rtt 2000 "$SERVER") $(run_as "$GAME" udprtt 2000 "$SERVER")" \
    "$(run_as "$GAME" ttfb 200 "$SERVER")"
}
# A rule ahead of the engine's sends the app namespace's traffic the way it went before the
# engine: the "without" rounds run while the engine idles, so rounds with and without alternate
# in one run and a change in the machine's load hits both sides alike.
bypass() { # add|del
  ip -n "$APP" rule "$1" priority 8000 lookup main
  ip -n "$APP" -6 rule "$1" priority 8000 lookup main
}

write_document "$WORK/doc.json" "$CTL"
start_engine "$WORK/doc.json" || exit 1
# What the adapter runs with, so runs on different machines can be told apart.
grep -o 'segmentation offload: .*' "$WORK/engine.log"
: >"$WORK/rounds"
for r in $(seq "${ENGINE_BENCH_ROUNDS:-5}"); do
  bypass add
  base=$(round)
  bypass del
  eng=$(round)
  echo "$base $eng" >>"$WORK/rounds"
  echo "round $r: ${base%% *} Gbit/s without, ${eng%% *} Gbit/s with the engine"
done
[ -n "${ENGINE_BENCH_STATS:-}" ] && ip -n "$APP" -s link show KelvorApps
/usr/bin/python3 - "$WORK/rounds" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
med = statistics.median
base, eng = [r[:4] for r in rows], [r[4:] for r in rows]
for label, side in (("no engine", base), ("through engine", eng)):
    m = [med(s[i] for s in side) for i in range(4)]
    print("%-14s %8.2f Gbit/s %6d us round trip %6d us UDP round trip %6d us to first answer"
          % (label, *m))
ratios = sorted(e[0] / b[0] for b, e in zip(base, eng) if b[0] > 0)
added = lambda i: med(e[i] - b[i] for b, e in zip(base, eng))
print("throughput ratio %.2f, median of %d interleaved rounds (spread %.2f-%.2f; target at least 0.50)"
      % (med(ratios), len(ratios), ratios[0], ratios[-1]))
print("round trip added %d us (target under 100); UDP round trip added %d us (target under 50); first answer added %d us (medians)"
      % (added(1), added(2), added(3)))
PY

rss() { awk '/VmRSS/ {print $2}' "/proc/$ENGINE_PID/status"; }
before=$(rss)
run_as "$GAME" open 1000 "$SERVER" >"$WORK/open.out" 2>&1 &
for _ in $(seq 600); do grep -q ready "$WORK/open.out" && break; sleep 0.1; done
flows=$(ctl "$SECRET" GET /connections | tail -1 | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["connections"]))')
after=$(rss)
echo "engine memory: $((before / 1024)) MiB idle, $((after / 1024)) MiB with $flows open flows ($(((after - before) / (flows > 0 ? flows : 1))) KiB a flow)"

# Many UDP flows at once: 1,000 one-shot datagrams to distinct ports, each a flow of its own.
# How long until the engine has decided them all, what they cost, and a game's UDP round trip
# while they are open.
threads() { awk '/^Threads:/ {print $2}' "/proc/$ENGINE_PID/status"; }
udp_flows() {
  ctl "$SECRET" GET /connections | tail -1 |
    /usr/bin/python3 -c 'import json,sys; print(sum(1 for c in json.load(sys.stdin)["connections"] if c["metadata"]["network"] == "udp"))'
}
before=$(rss)
start=$(date +%s%N)
run_as "$OTHER" oneshots 1000 "$SERVER" 20000 >/dev/null
for _ in $(seq 600); do [ "$(udp_flows)" -ge 1000 ] && break; sleep 0.05; done
decided=$((($(date +%s%N) - start) / 1000000))
open_flows=$(udp_flows)
peak=$(threads)
rtt=$(run_as "$GAME" udprtt 2000 "$SERVER")
after=$(rss)
alive=$(kill -0 "$ENGINE_PID" 2>/dev/null && echo alive || echo GONE)
echo "1,000 one-shot UDP flows: $open_flows open after $decided ms; engine $alive with $peak threads;" \
  "$(((after - before) / (open_flows > 0 ? open_flows : 1))) KiB a flow; game UDP round trip meanwhile $rtt us"
