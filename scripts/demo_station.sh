# The ground station on the demo network, sourced by scripts/demo.sh and the
# station benchmark after scripts/demo_network.sh: the demo key stored with
# the station's own key storage in the demo's state folder (never the
# user's), then Tarvex.Velto from the build's bin folder, on the
# terminal's display or on an Xvfb display of its own. Sets station_pid,
# station_log and station_display.

# The state folder orvssh uses too: on one machine they are one device of
# the network with one identity (a second identity under the same device id
# would be refused by the board's pin).
station_state="$XDG_DATA_HOME"
station_log="$work/station.log"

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
  Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset > "$work/xvfb.display" 2> "$work/xvfb.log" & pids+=($!)
  for ((i=0; i<100; i++)); do
    n=$(head -1 "$work/xvfb.display" 2>/dev/null)
    [ -n "$n" ] && [ -S "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  [ -n "$n" ] && [ -S "/tmp/.X11-unix/X$n" ] || { echo "demo: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$n"
}

# station_start [--headless] [--private-ports] [--no-diag]: stores the demo
# key and starts the station. --headless runs it on an Xvfb display of its
# own with the verbose diagnostics on (the render statistics in
# render_diag.log) unless --no-diag; --private-ports moves its local bridge,
# video and SSH ports to free ones, so that a check never meets another
# program on the usual ports.
station_start() {
  local headless=0 private=0 diag=1
  for a in "$@"; do
    case $a in
      --headless) headless=1 ;;
      --private-ports) private=1 ;;
      --no-diag) diag=0 ;;
    esac
  done
  mkdir -p "$station_state"
  station_log_before=$(wc -l < "$bin/orvix_log.txt" 2>/dev/null || echo 0)
  XDG_DATA_HOME="$station_state" "$bin/tarvex-store-key" "$keyfile"
  [ $headless = 1 ] && start_xvfb
  station_display=$DISPLAY
  local env=(XDG_DATA_HOME="$station_state")
  [ $headless = 1 ] && env+=(QT_QPA_PLATFORM=xcb)
  [ $headless = 1 ] && [ $diag = 1 ] && env+=(TARVEX_VERBOSE=1)
  if [ $private = 1 ]; then
    env+=(TARVEX_TEST_LOCAL_PORTS="$(free_port),$(free_port),$(free_port),$(free_port)")
  fi
  # From its own folder: records, telem_logs and render_diag.log appear in
  # the build's bin folder, beside the executable.
  (cd "$bin" && exec env "${env[@]}" ./Tarvex.Velto) > "$station_log" 2>&1 & pids+=($!)
  station_pid=$!
}

# The station's main window id, waiting up to $1 seconds for it.
station_window() {
  local id
  for ((i=0; i<$1*5; i++)); do
    id=$(xdotool search --onlyvisible --pid "$station_pid" --name "Tarvex" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$station_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "demo: the station's window did not appear:" >&2; cat "$station_log" >&2; return 1
}

# The port the station's SSH tunnel listens on, from the link's log in the
# program folder (the lines since this start); empty when none yet.
station_tunnel_port() {
  tail -n +"$((station_log_before + 1))" "$bin/orvix_log.txt" 2>/dev/null |
    sed -n 's/.*ssh: слушаю 127\.0\.0\.1:\([0-9]*\).*/\1/p' | tail -1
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
