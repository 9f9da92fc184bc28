#!/usr/bin/env bash
# RC jitter at the board during a whole station session (rc_session_bench),
# first on the machine as it is, then with stress-ng loading all 8 cores,
# each run once as is and once with the GUI thread blocked 300 ms every
# second. A run that refuses (its video, telemetry, pings or joystick did
# not run) says why and the script goes on with the next; at the end the
# runs that gave no figures are named again and the script exits 1.
# Run after the build, as root (a private network namespace keeps its
# ports apart from anything else on the machine).
#   bench/rc_session_bench.sh [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${ORVIX_BIN:-$top/build/bin}
seconds=${1:-30}
. "$top/scripts/end_processes.sh"

[ -x "$bin/tarvex_rc_session_bench" ] ||
  { echo "rc_session_bench: $bin/tarvex_rc_session_bench is missing (build the tarvex_rc_session_bench target)" >&2; exit 1; }

# What runs in the background, ended on every way out: the run (in a
# session of its own, with whatever it started) and stress-ng with its
# workers (a process group of their own).
run_pid= stress_pid=
cleanup() {
  local groups=()
  [ -n "$run_pid" ] && groups+=("$run_pid")
  [ -n "$stress_pid" ] && groups+=("$stress_pid")
  [ ${#groups[@]} = 0 ] && return 0
  for g in "${groups[@]}"; do kill -CONT -- "-$g" 2>/dev/null || true; done
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  end_processes "${groups[@]}"
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  run_pid= stress_pid=
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failed=()
# run LABEL STALL_MS: one run, in the foreground of this script but in a
# process group of its own, so that the clean-up can end all of it.
run() {
  local status=0
  setsid unshare -n bash -c "ip link set lo up; exec '$bin/tarvex_rc_session_bench' --seconds $seconds --stall-ms $2" &
  run_pid=$!
  wait "$run_pid" || status=$?
  run_pid=
  if [ $status != 0 ]; then
    echo "(rc_session_bench exited with status $status)"
    failed+=("$1 (status $status)")
  fi
}

for stall in 0 300; do
  echo "== no extra load, GUI stall $stall ms/s"
  run "no extra load, GUI stall $stall ms/s" "$stall"
done
if command -v stress-ng >/dev/null; then
  for stall in 0 300; do
    echo "== stress-ng --cpu 8, GUI stall $stall ms/s"
    setsid stress-ng --cpu 8 --timeout $((seconds + 60)) >/dev/null 2>&1 &
    stress_pid=$!
    sleep 2
    process_alive "$stress_pid" || { failed+=("stress-ng --cpu 8, GUI stall $stall ms/s (stress-ng did not run)"); stress_pid=; continue; }
    run "stress-ng --cpu 8, GUI stall $stall ms/s" "$stall"
    cleanup
  done
else
  echo "(stress-ng is not installed: no loaded run)"
  failed+=("the loaded runs (stress-ng is not installed)")
fi
if [ ${#failed[@]} != 0 ]; then
  echo "rc_session_bench: ${#failed[@]} of the runs gave no figures:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
