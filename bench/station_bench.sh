#!/usr/bin/env bash
# Station benchmark (as root, after the build): the cost of the ground
# station Tarvex.Velto on the demo network, headless under Xvfb: first idle
# with the tile panel shown, then in a session with the demo board (720p30
# H.264 video, MAVLink telemetry and the HUD, the one-second ping; the RC
# stream runs at 50 Hz while a joystick is present). Each phase is sampled
# for SECONDS: CPU % of one core (user + system, from /proc), resident
# memory at the end and at its peak, and what the board served meanwhile;
# with the machine's load average before and after. Goals: under one core
# (100 %) and under 300 MB resident in the session, each printed "met" or
# "missed".
# The session's load must have run through its phase: the station still
# running, the board sending video and telemetry and answering pings, the
# station counting the ping replies and showing moving video (the white
# ball of the board's picture in two screenshots after the phase, a second
# apart, in two places). When it did not, the run ends with status 1 and
# the reason, without figures.
#   bench/station_bench.sh [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${ORVIX_BIN:-$top/build/bin}
seconds=${1:-60}

board_flags="--replies --video 1280x720@30 --mavlink"
. "$top/scripts/demo_network.sh"
. "$top/scripts/demo_station.sh"
# Where a failed take leaves its screenshot.
shot_dir="$work/shots"

refuse() { echo "station_bench: no figures, the run did not happen as set up: $*" >&2; exit 1; }
load_average() { cut -d' ' -f1-3 /proc/loadavg; }

echo "load average before: $(load_average)"
station_start --headless --private --no-diag
win=$(station_window 30) || refuse "the station's window did not appear"
station_fill_screen "$win"

tick=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$station_pid/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$station_pid/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$station_pid/status"; }
# A counter of the board's last "served:" line (pings, rc, video, mavlink).
served_count() { board_served | sed -n "s/.* $1=\([0-9]*\).*/\1/p"; }
# The ping replies the station has logged so far.
station_pings() { grep -c 'Ping: [0-9]* ms' "$station_log" || true; }
# "AREA BOX" of the board's ball in a screenshot (at half size): white, and
# too thick for the HUD's lines and letters, which an opening removes.
ball_in() {
  convert "$1" -resize 50% -colorspace gray -threshold 90% -morphology Open Disk:6 \
    -format '%[fx:round(mean*w*h)] %@' info:
}

# phase NAME: samples the station for $seconds; sets cpu, rss_mb and row
# (the phase's lines, printed once its load is known to have run), the
# board's counters before and after (served0_NAME, served1_NAME) and the
# station's ping replies (pings0, pings1).
phase() {
  local t0 c0 t1 c1 k line0 line1
  line0=$(board_served || true)
  for k in pings rc video mavlink; do printf -v "served0_$k" '%s' "$(served_count "$k")"; done
  pings0=$(station_pings)
  t0=$(date +%s.%N) c0=$(cpu_ticks)
  sleep "$seconds"
  station_gone && refuse "the station ended during the $1 phase"
  t1=$(date +%s.%N) c1=$(cpu_ticks)
  line1=$(board_served || true)
  for k in pings rc video mavlink; do printf -v "served1_$k" '%s' "$(served_count "$k")"; done
  pings1=$(station_pings)
  cpu=$(awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$tick" \
    'BEGIN { printf "%.1f", 100 * (c1 - c0) / hz / (t1 - t0) }')
  rss_mb=$(awk -v kb="$(rss_kb)" 'BEGIN { printf "%.1f", kb / 1024 }')
  row=$(awk -v name="$1" -v cpu="$cpu" -v rss="$rss_mb" -v hwm="$(hwm_kb)" 'BEGIN {
      printf "%-8s cpu %6.1f %%   rss %6.1f MB   peak rss %6.1f MB\n", name, cpu, rss, hwm / 1024 }')
  row+=$'\n'"         board before: ${line0:-none}"
  row+=$'\n'"         board after:  ${line1:-none}"
}

# grew NAME: true when the board's counter NAME rose during the phase.
grew() {
  local before="served0_$1" after="served1_$1"
  [ "${!after:-0}" -gt "${!before:-0}" ]
}

# verdict GOAL FIGURE LIMIT: "met" when the figure is below the limit.
verdict() {
  local met
  met=$(awk -v f="$2" -v l="$3" 'BEGIN { print (f + 0 < l + 0) ? "met" : "missed" }')
  printf 'goal: %s: %.1f (under %s): %s\n' "$1" "$2" "$3" "$met"
}

echo "== station idle (tile panel shown), $seconds s"
# Let the start-up settle first.
sleep 5
phase idle
echo "$row"

echo "== station in a session with the demo board, $seconds s"
station_take_board "$win" 30 || refuse "the station did not take the board"
wait_served 'video=[1-9][0-9]{2,}' 20 || refuse "the board sent no video"
sleep 3
phase session
grew video || refuse "the board sent no video during the session phase"
grew mavlink || refuse "the board sent no telemetry during the session phase"
grew pings || refuse "the board answered no ping during the session phase"
[ "$pings1" -gt "$pings0" ] || refuse "the station logged no ping reply during the session phase"
# Video shown, and moving: the ball of the board's picture goes on.
mkdir -p "$shot_dir"
station_screenshot "$shot_dir/session-1.png" || refuse "no screenshot"
sleep 1
station_screenshot "$shot_dir/session-2.png" || refuse "no screenshot"
ball1=$(ball_in "$shot_dir/session-1.png") ball2=$(ball_in "$shot_dir/session-2.png")
for ball in "$ball1" "$ball2"; do
  [ "${ball%% *}" -ge 100 ] || refuse "the station's window shows no video (no ball of the board's picture: $ball)"
done
[ "${ball1#* }" != "${ball2#* }" ] || refuse "the station's video stands still (the ball stayed at ${ball1#* } for 1 s)"
echo "$row"
echo "         station: $((pings1 - pings0)) ping replies logged; video moving (the ball at ${ball1#* }, then ${ball2#* })"
if grew rc; then
  echo "         RC stream ran: $((served1_rc - served0_rc)) packets at the board"
else
  echo "         (no joystick here: the RC stream did not run)"
fi
verdict "session CPU, % of one core" "$cpu" 100
verdict "session resident memory, MB" "$rss_mb" 300
echo "load average after: $(load_average)"
