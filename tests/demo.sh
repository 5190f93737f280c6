#!/usr/bin/env bash
# ./run demo: the substitute service with its built-in world on loopback, and Kelvor pointed at
# it. With a display (DISPLAY or WAYLAND_DISPLAY) the page opens in a window, as the desktop
# user when the demo runs as root through sudo; without one Kelvor runs headless and the page is
# served on the bridge only. Prints the bridge address; Ctrl-C ends both.
set -euo pipefail
BUILD=${1:?build folder}
DEMO=$(mktemp -d /tmp/kelvor-demo-XXXXXX)
chmod 700 "$DEMO"
mkdir -p "$DEMO/run" "$DEMO/programdata" && chmod 700 "$DEMO/run"
# The browser's profile (in the temporary folder) and the companion (in the program folder) run
# as the desktop user, who must be able to enter their folders; the demo's own folder stays
# private.
WINTEMP=$(mktemp -d /tmp/kelvor-demo-temp-XXXXXX)
chmod 711 "$WINTEMP"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DEMO" "$WINTEMP"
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
export ProgramFiles="$WINTEMP/programfiles" TEMP="$WINTEMP" XDG_RUNTIME_DIR="$DEMO/run"
export KELVOR_PORTABLE=1 KELVOR_DEV_BRIDGE_FILE="$DEMO/bridge.json"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "display ${DISPLAY:-$WAYLAND_DISPLAY}: the page opens in a window"
else
  echo "no display: Kelvor runs headless (under sudo, keep DISPLAY with sudo --preserve-env=DISPLAY)"
  export KELVOR_DEV_SHELL=headless
fi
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
