#!/usr/bin/env bash
# The demo as a user meets it on a desktop: scripts/demo.sh without --check,
# with DISPLAY set to a display of "the user's" (an Xvfb this test starts,
# no window manager) and a program folder that holds no orvix_log.txt yet.
# The script must stay up with the station's window on that display; a click
# on the board's tile takes the board; the script then says where the
# station's SSH tunnel listens and an ssh through it answers; and a Ctrl-C
# (SIGINT to the script's process group) ends everything with status 0 and
# the board released. The station gets free ports and a single-instance name
# of its own, so that it stands beside whatever else runs on this machine.
#
#   tests/scripts/demo_desktop_test.sh [BIN]    default BIN: build/bin
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$top/build/bin}

work=$(mktemp -d /tmp/tarvex-desktop-test.XXXXXX)
xvfb_pid=
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -INT -- "-$demo_pid" 2>/dev/null || true
    for ((i = 0; i < 600; i++)); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$demo_pid" 2>/dev/null || true
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "desktop test: $*" >&2
  echo "--- the demo's output:" >&2
  cat "$work/demo.out" >&2 || true
  if [ -f "$work/app/orvix_log.txt" ]; then
    echo "--- the station's orvix_log.txt (end):" >&2
    tail -20 "$work/app/orvix_log.txt" >&2
  fi
  exit 1
}

# Waits up to $2 seconds for the pattern $1 in the demo's output; fails when
# the demo ends first.
wait_output() {
  for ((i = 0; i < $2 * 10; i++)); do
    grep -Eq "$1" "$work/demo.out" && return 0
    kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before \"$1\""
    sleep 0.1
  done
  fail "no \"$1\" in the demo's output within $2 s"
}

# A loopback port free for that protocol (udp|tcp) now, below the kernel's
# ephemeral range: one the kernel hands out could go to any socket bound to
# port 0 before the station binds it.
free_port() {
  python3 -c 'import random, socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for port in random.sample(range(10000, max(low, 11000)), 200):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break' "$1"
}

# "The user's display".
setsid Xvfb -displayfd 1 -screen 0 1366x768x24 -nolisten tcp -noreset > "$work/xvfb.display" 2> "$work/xvfb.log" &
xvfb_pid=$!
n=
for ((i = 0; i < 100; i++)); do
  n=$(head -1 "$work/xvfb.display" 2>/dev/null || true)
  [ -n "$n" ] && [ -S "/tmp/.X11-unix/X$n" ] && break
  sleep 0.1
done
[ -n "$n" ] && [ -S "/tmp/.X11-unix/X$n" ] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=":$n"

mkdir -m 0700 "$work/app"
export TARVEX_TEST_APP_DIR="$work/app"
export TARVEX_TEST_INSTANCE="-desktop-test-$$"
export TARVEX_TEST_LOCAL_PORTS="$(free_port udp),$(free_port udp),$(free_port tcp),$(free_port tcp)"

# In a session and process group of its own, as a terminal runs a command,
# and with SIGINT taken by default as there: a background job of a script
# starts with it ignored, and a shell cannot trap a signal ignored at its
# start. Its standard input is not a terminal, as in any test.
ORVIX_BIN="$bin" python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$top/scripts/demo.sh" < /dev/null > "$work/demo.out" 2>&1 &
demo_pid=$!

wait_output 'runs on your display' 120
win=
for ((i = 0; i < 300; i++)); do
  win=$(xdotool search --onlyvisible --name Tarvex 2>/dev/null | head -1 || true)
  [ -n "$win" ] && break
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before the station's window appeared"
  sleep 0.2
done
[ -n "$win" ] || fail "the station's window did not appear"
echo "desktop test: the station's window is up and the demo serves"

# Without a window manager the window keeps its own size: its tile panel
# sits in the middle of it.
eval "$(xdotool getwindowgeometry --shell "$win")"
for ((i = 0; i < 60; i++)); do
  grep -q 'the station took the board' "$work/demo.out" && break
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before the board was taken"
  xdotool mousemove --window "$win" $((WIDTH / 2)) $((HEIGHT / 2)) click 1
  sleep 1
done
grep 'the station took the board' "$work/demo.out" | grep -q 'taken-by=[0-9a-f]' ||
  fail "a click on the tile did not take the board"
echo "desktop test: $(grep 'the station took the board' "$work/demo.out" | tail -1)"

wait_output '^  ssh -p [0-9]+ ' 30
read -r -a ssh_words <<< "$(grep -E '^  ssh -p [0-9]+ ' "$work/demo.out" | tail -1)"
out=$("${ssh_words[@]:0:${#ssh_words[@]}-1}" -o BatchMode=yes -o LogLevel=ERROR -o ConnectTimeout=20 \
  "${ssh_words[-1]}" echo ok 2>&1 || true)
[ "$out" = ok ] || fail "ssh through the station's tunnel (${ssh_words[*]}) answered: $out"
echo "desktop test: ssh through the station's tunnel answered ok"
kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended by itself"

# Ctrl-C, as a terminal sends it: to the whole process group.
kill -INT -- "-$demo_pid"
status=0
for ((i = 0; i < 600; i++)); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$demo_pid" 2>/dev/null && fail "the demo still runs 60 s after Ctrl-C"
wait "$demo_pid" || status=$?
demo_pid=
[ "$status" = 0 ] || fail "the demo ended with status $status after Ctrl-C"
grep -q 'the station ended with status 0 and released the board' "$work/demo.out" ||
  fail "the station did not end cleanly with the board released"
for pid in $(pgrep -x Tarvex.Velto || true); do
  grep -qz "^TARVEX_TEST_INSTANCE=-desktop-test-$$\$" "/proc/$pid/environ" 2>/dev/null &&
    fail "this test's station still runs (pid $pid)"
done
echo "desktop test: Ctrl-C ended the demo with status 0 and the board released"
