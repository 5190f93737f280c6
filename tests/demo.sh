#!/usr/bin/env bash
# ./run demo: the substitute service with its built-in world on loopback, and Kelvor in
# headless shell mode pointed at it. Prints the bridge address; Ctrl-C ends both.
set -euo pipefail
BUILD=${1:?build folder}
DEMO=$(mktemp -d /tmp/kelvor-demo-XXXXXX)
chmod 700 "$DEMO"
mkdir -p "$DEMO/run" "$DEMO/programdata" && chmod 700 "$DEMO/run"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DEMO"
}
trap cleanup EXIT INT TERM

"$BUILD/bin/devservice" --state "$DEMO/service.json" --server-json "$DEMO/server.json" \
  --info "$DEMO/info.json" --hash-iterations 10000 >"$DEMO/devservice.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
  grep -q "devservice: ready" "$DEMO/devservice.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "devservice: ready" "$DEMO/devservice.log" || {
  cat "$DEMO/devservice.log"
  exit 1
}

export LOCALAPPDATA="$DEMO/local" APPDATA="$DEMO/roaming" PROGRAMDATA="$DEMO/programdata"
export ProgramFiles="$DEMO/programfiles" TEMP="$DEMO" XDG_RUNTIME_DIR="$DEMO/run"
export KELVOR_PORTABLE=1 KELVOR_DEV_SHELL=headless KELVOR_DEV_BRIDGE_FILE="$DEMO/bridge.json"
export KELVOR_DEV_SERVER_JSON="$DEMO/server.json"
"$BUILD/bin/Kelvor.exe" &
pids+=($!)
for _ in $(seq 1 200); do
  [ -s "$DEMO/bridge.json" ] && break
  sleep 0.1
done
[ -s "$DEMO/bridge.json" ] || {
  echo "Kelvor did not start its bridge" >&2
  exit 1
}
url=$(sed -e 's/.*"url":"\([^"]*\)".*/\1/' "$DEMO/bridge.json")
grep -m1 -i "pin" "$DEMO/devservice.log"
echo "Kelvor bridge: $url"
echo "bridge file: $DEMO/bridge.json (holds the per-start secret)"
echo "sign up with the invite code KELVOR-DEMO; Ctrl-C ends the demo"
wait "${pids[1]}"
