# Shared by the namespace lab scripts (sourced, not run). A lab keeps its programs inside
# network namespaces named for its run, so the namespace itself says which processes are the
# lab's own: every one still inside when the lab ends is ended by its process id, including a
# runner that detached itself or a program started under `ip netns exec` whose pid the script
# never saw.

# lab_end_namespace NS...: ends the processes left in each namespace (SIGTERM, then SIGKILL
# after five seconds), then removes the namespaces.
lab_end_namespace() {
  local ns p left
  for ns in "$@"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$p" 2>/dev/null; done
  done
  for _ in $(seq 50); do
    left=""
    for ns in "$@"; do left+=$(ip netns pids "$ns" 2>/dev/null); done
    [ -z "$left" ] && break
    sleep 0.1
  done
  for ns in "$@"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
}

# lab_traps FUNCTION: runs FUNCTION on every way out, also when the lab is interrupted or told
# to stop (a test runner's time limit), not only on a normal exit.
lab_traps() {
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
