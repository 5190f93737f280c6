#!/usr/bin/env bash
# The release Kelvor.exe as it ships: no developer seam left in it, a build number that is not
# 0, and its roles running. In a network namespace of its own it is installed in a temporary
# root and runs against devservice (whose address, pin and release key this build was
# configured with): the update check offers a signed release of a newer build and never one
# of an older or the same build.
# Usage: check.sh <release build folder> <developer build folder>
set -uo pipefail
REL=$(cd "$1" && pwd)
DEV=$(cd "$2" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
EXE="$REL/bin/Kelvor.exe"
FAILED=0
fail() {
  echo "FAIL: $*"
  FAILED=1
}
ok() { echo "ok: $*"; }

[ -x "$EXE" ] || {
  echo "FAIL: no release program at $EXE"
  exit 1
}

# --- what the file holds ---
seams=$(grep -a -o 'KELVOR_DEV_[A-Z_]*' "$EXE" | sort -u | tr '\n' ' ')
[ -z "$seams" ] && ok "no developer seam in the release program" ||
  fail "the release program still reads: $seams"
built=$(sed -n 's/^KELVOR_BUILD_NUMBER:[A-Z]*=//p' "$REL/CMakeCache.txt")
[ -n "$built" ] && [ "$built" != 0 ] && ok "built as build $built" || fail "build number \"$built\""
for n in 0 00 -3 abc ""; do
  if cmake -DKELVOR_BUILD_NUMBER="$n" -P "$SRC/cmake/BuildNumber.cmake" >/dev/null 2>&1; then
    fail "a build number of \"$n\" is accepted at configure time"
  fi
done
ok "build numbers 0, 00, -3, abc and none are refused at configure time"

# --- the roles, against devservice, in a namespace of this run ---
[ "$(id -u)" -eq 0 ] || {
  echo "SKIP: the release program's roles need root for a network namespace"
  exit $((FAILED ? 1 : 77))
}
LAB="$REL/lab"
[ -f "$LAB/identity.pem" ] || {
  echo "FAIL: the release lab's identity is missing (./run prepares it)"
  exit 1
}
NS="krel$$"
WORK=$(mktemp -d /tmp/kelvor-release-XXXXXX)
PIDS=()
# Every process of this run, by id: its program lies in this run's folder (the installed copy,
# the service it may start) or its command line names that folder (devservice).
ours() {
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null) $({ tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null)" in
      *"$WORK"/*) echo "${p#/proc/}" ;;
    esac
  done
}
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for round in $(seq 50); do
    left=$(ours)
    [ -z "$left" ] && break
    # shellcheck disable=SC2086
    [ "$round" -lt 40 ] && kill $left 2>/dev/null || kill -9 $left 2>/dev/null
    sleep 0.1
  done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS" && ip -n "$NS" link set lo up || {
  echo "FAIL: cannot create a namespace"
  exit 1
}
in_ns() { ip netns exec "$NS" env -u KELVOR_PORTABLE "$@"; }

for v in LOCALAPPDATA APPDATA PROGRAMDATA ProgramFiles TEMP; do
  mkdir -p "$WORK/$v"
  export "$v=$WORK/$v"
done
export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The installed copy: the windowed role starts only from the installation folder.
mkdir -p "$ProgramFiles/Kelvor"
cp "$EXE" "$ProgramFiles/Kelvor/Kelvor.exe"
INSTALLED="$ProgramFiles/Kelvor/Kelvor.exe"

# devservice with the identity and release key this build trusts, on the ports it calls.
cp "$LAB/state.json.release.pem" "$WORK/state.json.release.pem"
echo '{"none": true}' >"$WORK/releases.json"
KELVOR_DEVSERVICE_RELEASES="$WORK/releases.json" in_ns "$DEV/bin/devservice" \
  --state "$WORK/state.json" --identity "$LAB/identity.pem" --ports "$(cat "$LAB/ports")" \
  --hash-iterations 10000 --info "$WORK/dev-info.json" >"$WORK/devservice.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 200); do grep -q '^devservice: ready' "$WORK/devservice.out" && break; sleep 0.05; done
grep -q '^devservice: ready' "$WORK/devservice.out" || {
  echo "FAIL: devservice did not start: $(cat "$WORK/devservice.out")"
  exit 1
}

# A role that refuses on a copy that is not the installed one.
in_ns "$EXE" /uninstall-cleanup </dev/null >/dev/null 2>&1
rc=$?
[ "$rc" -eq 2 ] && ok "/uninstall-cleanup on another copy ends with 2" ||
  fail "/uninstall-cleanup on another copy ended with $rc"

# The windowed role, headless (no display here): its bridge serves the page, which carries the
# bridge's secret, to root.
in_ns "$INSTALLED" </dev/null >"$WORK/kelvor.out" 2>&1 &
PIDS+=($!)
url=""
for _ in $(seq 400); do
  url=$(grep -o 'shell: bridge listening on http://127.0.0.1:[0-9]*' "$WORK/kelvor.out" | sed 's/.* on //')
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || {
  echo "FAIL: the windowed role did not start its bridge: $(tail -20 "$WORK/kelvor.out")"
  exit 1
}
ok "the windowed role serves its page at $url"
call() { # method [args JSON]
  in_ns /usr/bin/python3 "$HERE/bridge_call.py" "$url" "$1" "${2:-[]}"
}
version=$(call Info | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["version"])')
[ "$version" = "1.6.1" ] && ok "Info answers version $version" || fail "Info: $version"

# Releases of an older, the same and a newer build, signed by the key the program trusts.
publish() { # build version
  cp "$EXE" "$WORK/artifact-$1"
  printf '{"build": %s, "version": "%s", "notes": "Lab release.", "artifact": "%s", "bases": []}' \
    "$1" "$2" "$WORK/artifact-$1" >"$WORK/releases.json"
}
offered() { # the state and build the program shows after a check that reached the service
  call CheckUpdates >"$WORK/check.json"
  grep -q '"error"' "$WORK/check.json" && {
    echo "check failed"
    return
  }
  call ReleaseStatus | python3 -c '
import json, sys
r = json.load(sys.stdin)["result"]
print(r["state"], r.get("build", 0))'
}
for release in "1:1.0.0:idle 0" "$((built - 1)):1.6.0:idle 0" "$built:1.6.1:idle 0" \
  "$((built + 1)):1.6.2:available $((built + 1))"; do
  IFS=: read -r b v want <<<"$release"
  [ "$b" -ge 1 ] || continue
  publish "$b" "$v"
  got=$(offered)
  [ "$got" = "$want" ] && ok "release of build $b: $got" ||
    fail "release of build $b: \"$got\", wanted \"$want\" ($(cat "$WORK/check.json"))"
done

# A second start of the windowed role hands over to the running one and ends.
in_ns timeout 30 "$INSTALLED" </dev/null >"$WORK/second.out" 2>&1
rc=$?
[ "$rc" -eq 0 ] && ok "a second start hands over and ends" ||
  fail "a second start ended with $rc: $(tail -5 "$WORK/second.out")"

[ "$FAILED" -eq 0 ] && echo "release checks passed" || echo "release checks FAILED"
exit "$FAILED"
