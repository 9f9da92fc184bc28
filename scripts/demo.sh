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

if [ "$(id -u)" != 0 ]; then echo "demo: run as root (sshd needs it)" >&2; exit 1; fi
for p in /usr/sbin/sshd /usr/bin/ssh /usr/bin/ssh-keygen "$bin/orvssh" "$bin/test-board" "$bin/test-coordinator"; do
  [ -x "$p" ] || { echo "demo: $p is missing (install OpenSSH, run scripts/build.sh release)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/orvix-demo.XXXXXX)
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() {  # a loopback TCP port nobody listens on
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (: < "/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
wait_for() {  # file pattern seconds
  for ((n=0; n<$3*10; n++)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo: timed out waiting for \"$2\" in $1:" >&2; cat "$1" >&2; return 1
}

# sshd on a random loopback port with temporary keys.
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$work/id_demo"
cp "$work/id_demo.pub" "$work/authorized_keys"
sshd_port=$(free_port)
cat > "$work/sshd_config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
CONF
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2> "$work/sshd.log" & pids+=($!)

"$bin/test-coordinator" > "$work/coordinator.log" 2>&1 & pids+=($!)
wait_for "$work/coordinator.log" "network key" 10
key=$(sed -n 's/.*network key \([0-9a-f]*\).*/\1/p' "$work/coordinator.log")

"$bin/test-board" --key "$key" --serial "demo-board-$$" --name demo-board --ssh "127.0.0.1:$sshd_port" \
  > "$work/board.log" 2>&1 & pids+=($!)
wait_for "$work/board.log" "^registered" 20

# orvssh keeps its state (device id, pins, PID file) in the demo folder.
export XDG_DATA_HOME="$work/state"
echo "== orvssh -list"
timeout 30 "$bin/orvssh" -key "$key" -list -port "$(free_port)" 2> "$work/list.log" | tee "$work/list.out"
grep -q "demo-board" "$work/list.out" || { echo "demo: the board is not listed" >&2; cat "$work/list.log" >&2; exit 1; }

port=$(free_port)
# Verbose, so that its log also names the status endpoint's address.
ORVSSH_VERBOSE=1 "$bin/orvssh" -key "$key" -port "$port" 2> "$work/orvssh.log" < /dev/null & pids+=($!)
wait_for "$work/orvssh.log" "борт выбран" 30
ssh_cmd="ssh -p $port -i $work/id_demo -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null root@127.0.0.1"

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
