# The ground station on the demo network, sourced by scripts/demo.sh and the
# station benchmark after scripts/demo_network.sh: the demo key stored with
# the station's own key storage in the demo's state folder (never the
# user's), then Tarvex.Velto from the build's bin folder, on the
# terminal's display or on an Xvfb display of its own. Sets station_pid,
# station_log, station_display and station_dir (its program folder: the
# build's bin folder, or one in the demo's temporary folder). The demo's end
# stops the station first (station_stop), then its display.

# The state folder orvssh uses too: on one machine they are one device of
# the network with one identity (a second identity under the same device id
# would be refused by the board's pin).
station_state="$XDG_DATA_HOME"
station_log="$work/station.log"
# Where the station writes its logs: beside the executable (the tests may
# give it a folder of their own, which it then takes instead).
station_dir="${TARVEX_TEST_APP_DIR:-$bin}"
# Its settings (QSettings, where an old installation kept the key) in the
# demo folder too: a key left in the user's settings would win over the
# demo's.
station_config="$work/config"

for p in "$bin/Tarvex.Velto" "$bin/tarvex-store-key"; do
  [ -x "$p" ] || { echo "demo: $p is missing (run scripts/build.sh release)" >&2; exit 1; }
done

# Starts Xvfb on a display number it picks itself (the first free one,
# named on the descriptor given by -displayfd) and waits for it; sets
# DISPLAY. -noreset: a reset when the last client leaves would drop a client
# still connecting, such as the station started while an xdotool ends.
start_xvfb() {
  local n=
  for p in /usr/bin/Xvfb /usr/bin/xdotool /usr/bin/xwd; do
    [ -x "$p" ] || { echo "demo: $p is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
  # In a session of its own: a terminal's Ctrl-C to the demo must not take
  # the display from under the station, which ends first (station_stop).
  setsid Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset > "$work/xvfb.display" 2> "$work/xvfb.log" & pids+=($!)
  for ((i=0; i<100; i++)); do
    n=$(head -1 "$work/xvfb.display" 2>/dev/null)
    [ -n "$n" ] && [ -S "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  [ -n "$n" ] && [ -S "/tmp/.X11-unix/X$n" ] || { echo "demo: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$n"
}

# station_start [--headless] [--private] [--no-diag]: stores the demo key
# and starts the station. --headless runs it on an Xvfb display of its own
# with the verbose diagnostics on (the render statistics in render_diag.log)
# unless --no-diag. --private makes it independent of whatever else runs on
# the machine, as a check must be: free local bridge, video and SSH ports
# instead of the usual ones, a single-instance name of its own (an
# installed station, or another check, running here would otherwise refuse
# it as a second copy) and a program folder in the demo folder (its logs,
# records and telem_logs are then this run's alone).
station_start() {
  local headless=0 private=0 diag=1
  for a in "$@"; do
    case $a in
      --headless) headless=1 ;;
      --private) private=1 ;;
      --no-diag) diag=0 ;;
      *) echo "station_start: unknown option $a" >&2; return 2 ;;
    esac
  done
  mkdir -p "$station_state" "$station_config"
  local env=(XDG_DATA_HOME="$station_state" XDG_CONFIG_HOME="$station_config")
  if [ $private = 1 ]; then
    station_dir="$work/station"
    mkdir -p "$station_dir"
    env+=(TARVEX_TEST_APP_DIR="$station_dir" TARVEX_TEST_INSTANCE="-demo-$$")
    env+=(TARVEX_TEST_LOCAL_PORTS="$(free_port),$(free_port),$(free_port),$(free_port)")
  fi
  station_log_before=$({ wc -l < "$station_dir/orvix_log.txt"; } 2>/dev/null || echo 0)
  env "${env[@]}" "$bin/tarvex-store-key" "$keyfile"
  [ $headless = 1 ] && start_xvfb
  station_display=$DISPLAY
  [ $headless = 1 ] && env+=(QT_QPA_PLATFORM=xcb)
  [ $headless = 1 ] && [ $diag = 1 ] && env+=(TARVEX_VERBOSE=1)
  # From the bin folder: without --private its records, telem_logs and
  # render_diag.log appear there, beside the executable.
  (cd "$bin" && exec setsid env "${env[@]}" ./Tarvex.Velto) > "$station_log" 2>&1 & pids+=($!)
  station_pid=$!
}

# Ends the station as a logout does, with SIGTERM (a Ctrl-C does not reach
# it: it runs in a session of its own), and waits up to 30 s for it while its
# display and the board are still there; sets station_status to its exit
# status (137 when it had to be killed).
station_stop() {
  [ -n "${station_pid:-}" ] || return 0
  local pid=$station_pid
  station_pid=
  # A stopped station would hold the SIGTERM until it ran again.
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  for ((i=0; i<300; i++)); do process_alive "$pid" || break; sleep 0.1; done
  process_alive "$pid" && { echo "demo: the station did not end on SIGTERM; killed" >&2; kill -KILL "$pid"; }
  station_status=0
  wait "$pid" || station_status=$?
  [ "$station_status" = 0 ] || echo "demo: the station ended with status $station_status" >&2
}
cleanup_first+=(station_stop)

# Why the station stopped, when it did: a second copy's refusal names the
# one running (with --private that cannot be this machine's other
# stations), else the end of its log.
station_gone() {
  kill -0 "$station_pid" 2>/dev/null && return 1
  if grep -q "уже запущен" "$station_log"; then
    echo "demo: the station refused to start: a station with the same single-instance name runs here:" >&2
  else
    echo "demo: the station ended early:" >&2
  fi
  tail -20 "$station_log" >&2
  return 0
}

# The station's main window id, waiting up to $1 seconds for it.
station_window() {
  local id
  for ((i=0; i<$1*5; i++)); do
    id=$(xdotool search --onlyvisible --pid "$station_pid" --name "Tarvex" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    station_gone && return 1
    sleep 0.2
  done
  echo "demo: the station's window did not appear:" >&2; cat "$station_log" >&2; return 1
}

# The link's log lines in the program folder since this start; nothing
# while the station has not written it yet (a fresh program folder).
station_link_log() {
  [ -f "$station_dir/orvix_log.txt" ] || return 0
  tail -n +"$((station_log_before + 1))" "$station_dir/orvix_log.txt" 2>/dev/null || true
}

# The port the station's SSH tunnel listens on, from the link's log; empty
# when none yet.
station_tunnel_port() {
  station_link_log | sed -n 's/.*ssh: слушаю 127\.0\.0\.1:\([0-9]*\).*/\1/p' | tail -1
}

# True when the link's log says the tunnel could take none of its ports.
station_tunnel_refused() {
  station_link_log | grep -q 'ssh: не удалось занять порты'
}

# The board's last "served:" line.
board_served() { grep '^served:' "$work/board.log" | tail -1; }

# Clicks the board's tile (the demo's one board: its tile sits in the
# window's centre) until the board reports that this station took it, up to
# $2 seconds.
station_take_board() {
  local win=$1
  eval "$(xdotool getwindowgeometry --shell "$win")"
  for ((i=0; i<$2; i++)); do
    if board_served | grep -q 'taken-by=[0-9a-f]'; then return 0; fi
    station_gone && return 1
    xdotool mousemove --window "$win" $((WIDTH / 2)) $((HEIGHT / 2)) click 1
    sleep 1
  done
  echo "demo: the station did not take the board:" >&2; tail -5 "$work/board.log" >&2
  grep -v "Ping timeout" "$station_log" | tail -20 >&2
  # What the clicks met, for the one who reads the failure.
  mkdir -p "$shot_dir" && station_screenshot "$shot_dir/take-failed.png" &&
    echo "demo: the window as it was: $shot_dir/take-failed.png" >&2
  return 1
}

# Xvfb has no window manager to maximize the window: sizes it to the
# screen, as a desktop would.
station_fill_screen() {
  local win=$1
  xdotool windowmove "$win" 0 0 windowsize "$win" 100% 100%
}

# Waits up to $2 s until the board's served line matches the pattern $1.
wait_served() {
  for ((i=0; i<$2*5; i++)); do board_served | grep -Eq "$1" && return 0; sleep 0.2; done
  echo "demo: the board never reported \"$1\":" >&2; tail -3 "$work/board.log" >&2; return 1
}

# Saves a screenshot of the display into $1 (PNG).
station_screenshot() {
  xwd -root -silent | convert xwd:- "png:$1"
}

# True when the picture is not one flat colour: it has at least $2 colours.
picture_has_colours() {
  local n
  n=$(convert "$1" -format '%k' info:)
  [ "$n" -ge "$2" ]
}
