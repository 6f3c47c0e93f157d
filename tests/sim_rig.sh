# Sourced by the shell tests that run `qzhost sim` on a pseudo-terminal:
# $qzhost must be set. Gives $work (a temporary folder removed at exit),
# start_sim ARGS... (sets $pty to the path the simulator prints; its trace
# goes to $work/sim.err) and stop_sim.
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill -INT "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the simulator; sets $pty to the path it prints.
start_sim() {
  "$qzhost" sim --pty --trace "$@" > "$work/sim.out" 2> "$work/sim.err" &
  sim_pid=$!
  pty=""
  for _ in $(seq 100); do
    pty=$(sed -n 's/^PTY //p' "$work/sim.out" | head -n 1)
    [ -n "$pty" ] && return 0
    sleep 0.05
  done
  echo "simulator printed no pseudo-terminal"; cat "$work/sim.err"; exit 1
}
stop_sim() {
  kill -INT "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=""
}
