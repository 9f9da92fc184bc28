#!/usr/bin/env bash
# RC jitter at the board during a whole station session (rc_session_bench),
# first on the machine as it is, then with stress-ng loading all 8 cores,
# each run once as is and once with the GUI thread blocked 300 ms every
# second. A run that refuses (its video, telemetry, pings or joystick did
# not run) says why and the script goes on with the next.
# Run after the build, as root (a private network namespace keeps its
# ports apart from anything else on the machine).
#   bench/rc_session_bench.sh [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${ORVIX_BIN:-$top/build/bin}
seconds=${1:-30}
run() {
  unshare -n bash -c "ip link set lo up; '$bin/tarvex_rc_session_bench' --seconds $seconds --stall-ms $1" ||
    echo "(rc_session_bench exited with status $?)"
}

for stall in 0 300; do
  echo "== no extra load, GUI stall $stall ms/s"
  run "$stall"
done
if command -v stress-ng >/dev/null; then
  for stall in 0 300; do
    echo "== stress-ng --cpu 8, GUI stall $stall ms/s"
    stress-ng --cpu 8 --timeout $((seconds + 60)) >/dev/null 2>&1 &
    stress=$!
    sleep 2
    run "$stall"
    kill "$stress" 2>/dev/null || true
    wait "$stress" 2>/dev/null || true
  done
else
  echo "(stress-ng is not installed: no loaded run)"
fi
