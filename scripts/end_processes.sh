# Ends the shell's own background processes by their ids, sourced by the
# demo network and the benchmarks. A stopped process (SIGSTOP, a debugger)
# holds a SIGTERM until it runs again, and `wait` on it would block until
# then: each gets SIGCONT with its SIGTERM, and SIGKILL when it has not gone
# after a short grace.
#   end_processes [--grace SECONDS] PID...     (default grace: 5 s)

# True while the process runs or is stopped; false once it ended, even
# while it waits, a zombie, to be reaped.
process_alive() {
  local state
  state=$(sed -n 's/^[^)]*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

end_processes() {
  local grace=5 pid left
  [ "${1:-}" = --grace ] && { grace=$2; shift 2; }
  for pid in "$@"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  for ((i = 0; i < grace * 10; i++)); do
    left=0
    for pid in "$@"; do process_alive "$pid" && { left=1; break; }; done
    [ $left = 0 ] && break
    sleep 0.1
  done
  for pid in "$@"; do
    process_alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}
