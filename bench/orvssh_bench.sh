#!/usr/bin/env bash
# SSH benchmark (as root, after the build): copies MEGABYTES through ssh to
# the test board's sshd directly, through orvssh and the overlay, and
# through the station's tunnel (the link without its window,
# station-link-host) and the overlay, each way, one copy at a time, and
# prints the rates side by side with their ratios to the direct rate and
# the machine's load. Goals: orvssh and the station's tunnel each at least
# half of the direct rate, each way; each printed met or MISSED.
#   bench/orvssh_bench.sh [MEGABYTES]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${ORVIX_BIN:-$top/build/bin}
mb=${1:-200}
[ -x "$bin/station-link-host" ] || { echo "bench: $bin/station-link-host is missing (build the station-link-host target)" >&2; exit 1; }

. "$top/scripts/demo_network.sh"
demo_serve

# The station's link, with a state folder of its own so that it is another
# device than orvssh, serving SSH on a free port towards the demo board.
board_mac=$(sed -n 's/^test-board \([0-9a-f:]*\) on .*/\1/p' "$work/board.log")
station_port=$(free_port)
mkdir -p "$work/station"
XDG_DATA_HOME="$work/station-state" "$bin/station-link-host" --key "$key" --board "$board_mac" \
  --ssh-port "$station_port" --dir "$work/station" > "$work/station.log" 2>&1 < /dev/null & pids+=($!)
wait_for "$work/station.log" "board active" 30

head -c "$((mb * 1024 * 1024))" /dev/urandom > "$work/data"
opts="-i $work/id_demo -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
# orvssh opens its session with the board at its first connection (the
# peers' punch and key exchange, up to a punch round of a second): that
# connection is made here, so that orvssh's copies start from a session
# as the station's do (its link answered "board active" first).
ssh -p "$port" $opts root@127.0.0.1 true

refuse() { echo "orvssh_bench: no figures, the run did not happen as set up: $*" >&2; exit 1; }
bytes=$((mb * 1024 * 1024))
# A path that stops answering ends its copy instead of holding it forever.
opts+=" -o ServerAliveInterval=5 -o ServerAliveCountMax=3"

# Seconds (with fractions) that one ssh copy takes: direction up or down.
# Fails, saying why on standard error, when ssh fails or the far side did
# not get every byte (the bytes counted where they arrive).
copy_seconds() {  # port direction
  local start end got
  start=$(date +%s.%N)
  if [ "$2" = up ]; then
    got=$(ssh -p "$1" $opts root@127.0.0.1 "wc -c" < "$work/data") ||
      { echo "ssh to port $1 failed (status $?)" >&2; return 1; }
  else
    got=$(set -o pipefail; ssh -p "$1" $opts root@127.0.0.1 "cat $work/data" | wc -c) ||
      { echo "ssh to port $1 failed (status $?)" >&2; return 1; }
  fi
  end=$(date +%s.%N)
  [ "$got" = "$bytes" ] || { echo "${got:-no} bytes of $bytes arrived through port $1" >&2; return 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
# copy NAME PORT DIRECTION: the copy's seconds, or the run refused.
copy() {
  local seconds
  seconds=$(copy_seconds "$2" "$3" 2> "$work/copy.err") || refuse "the $3 copy through $1 failed: $(cat "$work/copy.err")"
  echo "$seconds"
}

echo "load before: $(uptime)"
printf "%-6s %12s %12s %8s %-6s %13s %8s %-6s\n" "way" "direct MB/s" "orvssh MB/s" "ratio" "goal" "station MB/s" "ratio" "goal"
fail=0
rows=()
for way in up down; do
  direct=$(copy "direct ssh" "$sshd_port" "$way") || exit 1
  overlay=$(copy orvssh "$port" "$way") || exit 1
  station=$(copy "the station's tunnel" "$station_port" "$way") || exit 1
  line=$(awk -v w="$way" -v mb="$mb" -v d="$direct" -v o="$overlay" -v s="$station" \
    'BEGIN { rd = mb / d; ro = mb / o; rs = mb / s;
             printf "%-6s %12.1f %12.1f %8.3f %-6s %13.1f %8.3f %-6s", w, rd, ro, ro / rd,
                    (ro / rd < 0.5) ? "MISSED" : "met", rs, rs / rd, (rs / rd < 0.5) ? "MISSED" : "met" }')
  rows+=("$line")
  case "$line" in *MISSED*) fail=1 ;; esac
done
# Printed once every copy has carried its bytes.
printf '%s\n' "${rows[@]}"
echo "load after: $(uptime)"
if [ $fail = 1 ]; then
  echo "goal MISSED: orvssh or the station's tunnel below half of the direct rate one way"
else
  echo "goal met: orvssh and the station's tunnel at least half of the direct rate each way"
fi
