#!/usr/bin/env bash
# orvssh benchmark (as root, after the build): copies 200 MB through ssh
# once via orvssh and the overlay to the test board's sshd, and once
# directly to the same sshd, each way, and prints both rates and their
# ratio. Goal: through the overlay at least half the direct rate, each way.
#   bench/orvssh_bench.sh [MEGABYTES]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${ORVIX_BIN:-$top/build/bin}
mb=${1:-200}

. "$top/scripts/demo_network.sh"
demo_serve

head -c "$((mb * 1024 * 1024))" /dev/urandom > "$work/data"
opts="-i $work/id_demo -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"

# Seconds (with fractions) that one ssh copy takes: direction up or down.
copy_seconds() {  # port direction
  local start end
  start=$(date +%s.%N)
  if [ "$2" = up ]; then
    ssh -p "$1" $opts root@127.0.0.1 "cat > /dev/null" < "$work/data"
  else
    ssh -p "$1" $opts root@127.0.0.1 "cat $work/data" > /dev/null
  fi
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

printf "%-6s %14s %14s %8s\n" "way" "direct MB/s" "orvssh MB/s" "ratio"
fail=0
for way in up down; do
  direct=$(copy_seconds "$sshd_port" "$way")
  overlay=$(copy_seconds "$port" "$way")
  line=$(awk -v w="$way" -v mb="$mb" -v d="$direct" -v o="$overlay" \
    'BEGIN { rd = mb / d; ro = mb / o; printf "%-6s %14.1f %14.1f %8.3f %s", w, rd, ro, ro / rd, (ro / rd < 0.5) ? "MISSED" : "met" }')
  echo "$line"
  [ "${line##* }" = met ] || fail=1
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ $fail = 1 ]; then echo "goal MISSED: orvssh below half the direct rate"; else echo "goal met: orvssh at least half the direct rate each way"; fi
