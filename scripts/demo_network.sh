# The demo network's parts, sourced by scripts/demo.sh and the orvssh
# benchmark: checks, a temporary folder removed on exit, an sshd on a free
# loopback port with temporary keys, the test coordinator, a test board that
# joins SSH channels to that sshd, and orvssh serving in front of them.
# Expects $bin (the build's bin folder); $board_flags, when set, adds the
# test board's services (e.g. "--replies --video 1280x720@30 --mavlink" for
# the ground station). Sets work, key, keyfile (the key in
# a private file), sshd_port, port and ssh_cmd (ssh to orvssh with the
# temporary identity).

if [ "$(id -u)" != 0 ]; then echo "demo: run as root (sshd needs it)" >&2; exit 1; fi
for p in /usr/sbin/sshd /usr/bin/ssh /usr/bin/ssh-keygen "$bin/orvssh" "$bin/test-board" "$bin/test-coordinator"; do
  [ -x "$p" ] || { echo "demo: $p is missing (install OpenSSH, run scripts/build.sh release)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/orvix-demo.XXXXXX)
pids=()
# Run by cleanup before anything is killed: a part that needs the others
# while it ends (the station, its display and its board) ends there.
cleanup_first=()
. "$(dirname "${BASH_SOURCE[0]}")/end_processes.sh"
cleanup() {
  for hook in "${cleanup_first[@]}"; do "$hook" || true; done
  local last_first=()
  for ((i=${#pids[@]}-1; i>=0; i--)); do last_first+=("${pids[i]}"); done
  [ ${#last_first[@]} = 0 ] || end_processes "${last_first[@]}"
  rm -rf "$work"
  # A part that did not end cleanly (a hook sets demo_failed) fails the run
  # however it was stopped.
  [ "${demo_failed:-0}" = 0 ] || exit 1
}
trap cleanup EXIT
trap 'exit 0' INT TERM HUP
# Every part runs in a session of its own (setsid): a terminal's Ctrl-C or
# hang-up reaches this script alone, whose clean-up then ends the parts in
# order (the station while its board and display are still there). A test
# board or coordinator that took the Ctrl-C itself would be gone before the
# station could release the board.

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
setsid /usr/sbin/sshd -D -e -f "$work/sshd_config" 2> "$work/sshd.log" & pids+=($!)
# The board joins channels to it at once: sshd must listen first.
for ((n=0; n<100; n++)); do (: < "/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && break; sleep 0.1; done
(: < "/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null || { echo "demo: sshd did not start:" >&2; cat "$work/sshd.log" >&2; exit 1; }

setsid "$bin/test-coordinator" > "$work/coordinator.log" 2>&1 & pids+=($!)
wait_for "$work/coordinator.log" "network key" 10
key=$(sed -n 's/.*network key \([0-9a-f]*\).*/\1/p' "$work/coordinator.log")
# The key goes to the programs in a file of the demo's own: on a command
# line every local user would see it in the process list.
keyfile="$work/orvssh.key"
(umask 077 && printf '%s\n' "$key" > "$keyfile")

# shellcheck disable=SC2086  # the flags are words
setsid "$bin/test-board" --keyfile "$keyfile" --serial "demo-board-$$" --name demo-board --ssh "127.0.0.1:$sshd_port" \
  ${board_flags:-} > "$work/board.log" 2>&1 & pids+=($!)
wait_for "$work/board.log" "^registered" 20

# orvssh keeps its state (device id, pins, PID file) in the demo folder.
export XDG_DATA_HOME="$work/state"

# Starts orvssh serving on a free port and waits until it has chosen the
# board; sets orvssh_pid.
demo_serve() {
  port=$(free_port)
  # Verbose, so that its log also names the status endpoint's address.
  ORVSSH_VERBOSE=1 setsid "$bin/orvssh" -keyfile "$keyfile" -port "$port" 2> "$work/orvssh.log" < /dev/null & pids+=($!)
  orvssh_pid=$!
  wait_for "$work/orvssh.log" "борт выбран" 30
  ssh_cmd="ssh -p $port -i $work/id_demo -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null root@127.0.0.1"
}
