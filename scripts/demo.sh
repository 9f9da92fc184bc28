#!/usr/bin/env bash
# The demo network on this machine (as root, after the build): the test
# coordinator, a test board whose SSH channels go to an sshd on loopback,
# and orvssh in front of them. Keys live in a temporary folder only; nothing
# is written into ~/.ssh. Without options it serves until Ctrl-C and prints
# what to try; with --check it runs one "ssh ... echo ok" through orvssh
# and exits 0 when that worked, 1 otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${ORVIX_BIN:-$top/build/bin}
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

. "$top/scripts/demo_network.sh"

echo "== orvssh -list"
timeout 30 "$bin/orvssh" -keyfile "$keyfile" -list -port "$(free_port)" 2> "$work/list.log" | tee "$work/list.out"
grep -q "demo-board" "$work/list.out" || { echo "demo: the board is not listed" >&2; cat "$work/list.log" >&2; exit 1; }

demo_serve

if [ $check = 1 ]; then
  out=$($ssh_cmd -o BatchMode=yes -o LogLevel=ERROR echo ok 2>&1 || true)
  if [ "$out" = ok ]; then echo "demo: ssh through orvssh answered ok"; exit 0; fi
  echo "demo: ssh through orvssh failed: $out" >&2
  cat "$work/orvssh.log" >&2
  exit 1
fi

cat <<TEXT

The demo network is up:
  coordinator  $(sed -n 's/^coordinator \([^ ]*\).*/\1/p' "$work/coordinator.log")   network key $key
  board        $(head -1 "$work/board.log")
  orvssh       127.0.0.1:$port (log: $work/orvssh.log)

Try, in another terminal:
  $ssh_cmd
  scp -P $port -i $work/id_demo -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null /etc/hostname root@127.0.0.1:/tmp/
  curl -s http://\$(grep -o 'status endpoint listening addr=[0-9.:]*' $work/orvssh.log | cut -d= -f2)/status

Ctrl-C stops everything and removes the temporary folder.
TEXT
wait "${pids[-1]}"
