#!/usr/bin/env bash
# The page over a real connection: a network namespace of this run's own with the exit's
# address on its loopback, and inside it the browser test with everything it starts
# (devservice and its WireGuard exits, Kelvor.exe and the tunnel service it starts, Chromium).
# Whatever is still inside when the test ends is ended by its process id, and the namespace is
# removed, on every way out.
#   connect_lab.sh TEST_FILE [NODE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lab.sh
source "$here/../lab.sh"

test_file=$1
node=${2:-node}
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null 2>&1; then
  echo "SKIP: the page's connection lab needs root and ip"
  exit 77
fi

NS="kpage$$x$RANDOM"
end_lab() { lab_end_namespace "$NS"; }
lab_traps end_lab

ip netns add "$NS"
ip -n "$NS" link set lo up
# Direct routes need public addresses: the exits get one of the documentation range, which
# exists only inside this namespace.
ip -n "$NS" addr add 198.51.100.7/32 dev lo
# A normal uplink with a default route, which the app router binds its direct traffic to: a
# veth pair whose both ends stay in the namespace, so nothing leaves it.
ip -n "$NS" link add up0 type veth peer name up0p
ip -n "$NS" link set up0p up
ip -n "$NS" addr add 192.0.2.2/24 dev up0
ip -n "$NS" link set up0 up
ip -n "$NS" route add default via 192.0.2.1 dev up0

# In the background and waited for, so that a signal to this script runs the clean-up at once
# rather than after the test has ended on its own.
ip netns exec "$NS" env KELVOR_PAGE_NETNS="$NS" \
  "$node" --test --test-reporter=spec "$test_file" &
rc=0
wait $! || rc=$?
exit "$rc"
