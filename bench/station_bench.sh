#!/usr/bin/env bash
# Station benchmark (as root, after the build): the cost of the ground
# station Tarvex.Velto on the demo network, headless under Xvfb: first idle
# with the tile panel shown, then in a session with the demo board (720p30
# H.264 video, MAVLink telemetry and the HUD, the one-second ping; the RC
# stream runs at 50 Hz while a joystick is present). Each phase is sampled
# for SECONDS: CPU % of one core (user + system, from /proc), resident
# memory at the end and at its peak, and what the board served meanwhile;
# with the machine's load before and after. Goals: under one core (100 %)
# and under 300 MB resident in the session.
#   bench/station_bench.sh [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${ORVIX_BIN:-$top/build/bin}
seconds=${1:-60}

board_flags="--replies --video 1280x720@30 --mavlink"
. "$top/scripts/demo_network.sh"
. "$top/scripts/demo_station.sh"

echo "load before: $(uptime)"
station_start --headless --private --no-diag
win=$(station_window 30)
station_fill_screen "$win"

tick=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$station_pid/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$station_pid/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$station_pid/status"; }

# phase NAME: samples the station for $seconds and prints one row.
phase() {
  local t0 c0 t1 c1 served0 served1
  served0=$(board_served)
  t0=$(date +%s.%N) c0=$(cpu_ticks)
  sleep "$seconds"
  t1=$(date +%s.%N) c1=$(cpu_ticks)
  served1=$(board_served)
  awk -v name="$1" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$tick" \
    -v rss="$(rss_kb)" -v hwm="$(hwm_kb)" 'BEGIN {
      printf "%-8s cpu %6.1f %%   rss %6.1f MB   peak rss %6.1f MB\n", name,
        100 * (c1 - c0) / hz / (t1 - t0), rss / 1024, hwm / 1024 }'
  echo "         board before: ${served0:-none}"
  echo "         board after:  ${served1:-none}"
}

echo "== station idle (tile panel shown), $seconds s"
# Let the start-up settle first.
sleep 5
phase idle

echo "== station in a session with the demo board, $seconds s"
station_take_board "$win" 30
wait_served 'video=[1-9][0-9]{2,}' 20
sleep 3
phase session
[ -e /dev/uhid ] || echo "         (no joystick here and no /dev/uhid to make one: the RC stream did not run)"
echo "load after: $(uptime)"
