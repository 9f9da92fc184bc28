#!/usr/bin/env bash
# The demo network on this machine (as root, after the build): the test
# coordinator, a test board that streams H.264 test video and the MAVLink of
# a vehicle flying a slow circle, answers pings and has its SSH channels go
# to an sshd on loopback, orvssh in front of them, and the ground station
# Tarvex.Velto with the demo key already stored. Keys and the station's
# state live in a temporary folder only; nothing is written into ~/.ssh or
# the user's own station state.
#
# Without options: on a display the station opens there (pick the tile and
# fly); without one it runs on an Xvfb display of its own, takes the board,
# and saves a screenshot of its window. Everything serves until Ctrl-C.
# With --check (CI): one "ssh ... echo ok" through orvssh, then the station
# headless: the board taken, video frames shown, ping replies counted, the
# screenshot not blank, and the station ended by SIGTERM with status 0 and
# the board released; exits 0 when all of that worked, 1 otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${ORVIX_BIN:-$top/build/bin}
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

# The board's services for the station: pings, video and telemetry.
board_flags="--replies --video 1280x720@30 --mavlink"
. "$top/scripts/demo_network.sh"
. "$top/scripts/demo_station.sh"
shot_dir="$top/build/demo"
shot="$shot_dir/station.png"

echo "== orvssh -list"
timeout 30 "$bin/orvssh" -keyfile "$keyfile" -list -port "$(free_port)" 2> "$work/list.log" | tee "$work/list.out"
grep -q "demo-board" "$work/list.out" || { echo "demo: the board is not listed" >&2; cat "$work/list.log" >&2; exit 1; }

demo_serve

out=$($ssh_cmd -o BatchMode=yes -o LogLevel=ERROR echo ok 2>&1 || true)
if [ "$out" != ok ]; then
  echo "demo: ssh through orvssh failed: $out" >&2
  cat "$work/orvssh.log" >&2
  exit 1
fi
echo "demo: ssh through orvssh answered ok"
# orvssh and the station are one device of the network on one machine
# (their device id comes from the machine): one of them at a time. From
# here on SSH to the board goes through the station's own tunnel.
kill "$orvssh_pid" && wait "$orvssh_pid" 2>/dev/null || true

# The station headless: takes the board, shows its video and HUD, and
# leaves a screenshot; every step is checked (each one returns on failure:
# errexit does not reach into a function called as a condition).
station_headless() {
  local diag before win pings
  station_start --headless --private || return 1
  diag="$station_dir/render_diag.log"
  before=$({ wc -l < "$diag"; } 2>/dev/null || echo 0)
  win=$(station_window 30) || return 1
  station_fill_screen "$win" || return 1
  station_take_board "$win" 30 || return 1
  echo "demo: the station took the board: $(board_served)"
  wait_served 'video=[1-9][0-9]{2,}' 20 || return 1
  wait_served 'mavlink=[1-9]' 20 || return 1
  wait_served 'pings=([3-9]|[1-9][0-9])' 20 || return 1
  for ((i=0; i<100; i++)); do
    tail -n +"$((before + 1))" "$diag" 2>/dev/null | grep -q 'frames=[1-9]' && break
    sleep 0.2
  done
  tail -n +"$((before + 1))" "$diag" 2>/dev/null | grep -q 'frames=[1-9]' ||
    { echo "demo: the station showed no video frames" >&2; tail -20 "$station_log" >&2; return 1; }
  echo "demo: the station shows video: $(tail -n +"$((before + 1))" "$diag" | grep 'frames=[1-9]' | tail -1)"
  for ((i=0; i<100; i++)); do
    pings=$(grep -c 'Ping: [0-9]* ms' "$station_log" || true)
    [ "$pings" -ge 3 ] && break
    sleep 0.2
  done
  [ "$pings" -ge 3 ] || { echo "demo: the station counted $pings ping replies" >&2; return 1; }
  echo "demo: the station counted $pings ping replies"
  local tport out
  tport=$(station_tunnel_port)
  out=$(ssh -p "${tport:-0}" -i "$work/id_demo" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes -o LogLevel=ERROR root@127.0.0.1 echo ok 2>&1 || true)
  [ "$out" = ok ] || {
    echo "demo: ssh through the station's tunnel (port ${tport:-none}) failed: $out" >&2
    grep ' ssh: ' "$station_dir/orvix_log.txt" | tail -10 >&2; tail -5 "$work/sshd.log" >&2; return 1
  }
  echo "demo: ssh through the station's tunnel answered ok"
  # A moment for the HUD to follow the telemetry, then the picture.
  sleep 2
  mkdir -p "$shot_dir" || return 1
  station_screenshot "$shot" || return 1
  # Video over the whole window and the overlays over it: many colours, and
  # far from black.
  picture_has_colours "$shot" 64 && convert "$shot" -format '%[fx:mean > 0.1]' info: | grep -q 1 ||
    { echo "demo: the screenshot $shot looks blank" >&2; return 1; }
  echo "demo: screenshot of the station's window: $shot"
}

if [ $check = 1 ]; then
  station_headless || exit 1
  # Ended as a logout would: cleanly, with the board released.
  station_stop
  [ "$station_status" = 0 ] || { tail -20 "$station_log" >&2; exit 1; }
  wait_served 'taken-by=none' 20 || { echo "demo: the station left the board taken" >&2; exit 1; }
  echo "demo: the station ended with status 0 and released the board"
  exit 0
fi

network_note() {
  cat <<TEXT

The demo network is up:
  coordinator  $(sed -n 's/^coordinator \([^ ]*\).*/\1/p' "$work/coordinator.log")   network key $key
  board        $(head -1 "$work/board.log")
  orvssh       listed the board and carried one ssh to it (log: $work/orvssh.log)

TEXT
}

# How to reach the board through the station's SSH tunnel: the port the
# tunnel took, from the station's log.
tunnel_note() {
  local port=$1 opts="-i $work/id_demo -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
  cat <<TEXT
Try, in another terminal, SSH to the board through the station's tunnel:
  ssh -p $port $opts root@127.0.0.1
  scp -P $port $opts /etc/hostname root@127.0.0.1:/tmp/
TEXT
}

# Served until Ctrl-C: the station goes first (SIGTERM, station_stop) and
# must end with status 0 and the board released.
station_end_report() {
  [ -n "${station_status:-}" ] || return 0
  if [ "$station_status" = 0 ] && wait_served 'taken-by=none' 20; then
    echo "demo: the station ended with status 0 and released the board"
  else
    demo_failed=1
  fi
}

cleanup_first+=(station_end_report)

if [ -n "${DISPLAY:-}" ] && xdpyinfo > /dev/null 2>&1; then
  station_start
  network_note
  cat <<TEXT
Tarvex.Velto runs on your display ($DISPLAY): click the demo-board tile to fly it.
  Its log: $station_log; its files (records, telem_logs): $station_dir
Once it has taken the board, this says where its SSH tunnel listens (V in
the station shows it too). Ctrl-C stops everything and removes the
temporary folder.
TEXT
  # Follows the session until the station ends or Ctrl-C: each time the
  # board is taken or released, says so, with the tunnel's port.
  taken=0
  while kill -0 "$station_pid" 2>/dev/null; do
    if board_served | grep -q 'taken-by=[0-9a-f]'; then
      if [ $taken = 0 ]; then
        taken=1
        echo
        echo "demo: the station took the board: $(board_served)"
        tport=
        for ((i=0; i<50; i++)); do
          tport=$(station_tunnel_port)
          [ -n "$tport" ] || station_tunnel_refused && break
          sleep 0.1
        done
        if [ -n "$tport" ]; then
          tunnel_note "$tport"
        else
          echo "demo: the station's SSH tunnel has no port (V in the station says why; its log: $station_dir/orvix_log.txt)"
        fi
      fi
    elif [ $taken = 1 ]; then
      taken=0
      echo "demo: the station released the board"
    fi
    sleep 0.5
  done
  # Closed by the operator: its status is the demo's.
  status=0
  wait "$station_pid" || status=$?
  station_pid=
  echo "demo: the station ended with status $status"
  exit "$status"
fi

station_headless || exit 1
network_note
tport=$(station_tunnel_port)
cat <<TEXT
Tarvex.Velto runs headless on Xvfb display $station_display (no display here);
  a screenshot of its window with the video and the HUD: $shot
  Its log: $station_log; its files (records, telem_logs, removed on exit): $station_dir

TEXT
tunnel_note "$tport"
cat <<TEXT

Ctrl-C stops everything and removes the temporary folder.
TEXT
wait "$station_pid"
