#!/usr/bin/env bash
# Tunnel benchmark: TCP throughput (iperf3) and ping round trip between the
# same two network namespaces, in one run, over
#   - a plain veth pair (the underlay itself),
#   - the overlay in tunnel mode (two tunnel-member engines and the test
#     coordinator, direct path over the veth pair),
#   - wireguard-go and nebula, each set up between the same namespaces,
# then each figure and its ratios to the plain path and to each peer, and
# the machine's load average before and after.
# Goals: overlay throughput at least nebula's and at least half of
# wireguard-go's; overlay round trip within 1.5 times wireguard-go's; each
# printed "met" or "missed".
#
#   bench/tunnel_bench.sh [BUILD_DIR]      (as root; default BUILD_DIR: build)
#
# Needs the tunnel-member and test-coordinator targets built in BUILD_DIR,
# and iproute2, iputils-ping, iperf3, jq, wireguard-go with wireguard-tools
# and nebula (scripts/install-deps.sh installs them). Every path measured
# must answer pings, carry iperf3's bytes over its own interface (the
# overlay on its direct path), or the run ends without figures and with
# status 1. Everything it started is ended by its process id on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
SECONDS_PER_RUN=${TUNNEL_BENCH_SECONDS:-5}
PINGS=${TUNNEL_BENCH_PINGS:-50}

. "$ROOT/scripts/end_processes.sh"
# The programs started so far that have ended, each with its log's last
# line: a member or peer that died is named in the reason of any refusal.
endedPrograms() {
  local i said=
  for i in "${!PIDS[@]}"; do
    process_alive "${PIDS[i]}" && continue
    said+="${said:+; }${NAMES[i]} ended ($(tail -n 1 "${LOGS[i]}" 2>/dev/null))"
  done
  echo "$said"
}
die() {
  local ended
  ended=$(endedPrograms)
  echo "tunnel_bench: $*${ended:+ [$ended]}" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || die "run as root (namespaces, adapters)"
for tool in ip ping iperf3 jq awk wireguard-go wg nebula nebula-cert; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh installs it)"
done
for prog in tunnel-member test-coordinator; do
  [ -x "$BUILD/bin/$prog" ] || die "$BUILD/bin/$prog missing: cmake --build $BUILD --target tunnel-member test-coordinator"
done

TAG=tb$$
NSA=$TAG-a
NSB=$TAG-b
WORK=$(mktemp -d /tmp/tunnel-bench.XXXXXX)
PIDS=()
NAMES=()
LOGS=()

# The programs' own ids: each is started by startIn, where `ip netns exec`
# becomes the program. Whatever else still runs in the namespaces (a child
# of one of them) is ended with them, by its id too.
cleanup() {
  local pid ns
  [ ${#PIDS[@]} = 0 ] || end_processes "${PIDS[@]}"
  for ns in "$NSA" "$NSB"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns delete "$ns" 2>/dev/null || true
  done
  rm -f "/var/run/wireguard/wga$$.sock" "/var/run/wireguard/wgb$$.sock"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inA() { ip netns exec "$NSA" "$@"; }
inB() { ip netns exec "$NSB" "$@"; }
# startIn NS LOG PROGRAM...: starts the program in the namespace in the
# background with its output in LOG and notes its id. A simple command, not
# a function: $! is then `ip netns exec`, which execs the program, and not
# a subshell that would leave the program running when it is killed.
startIn() {
  local ns=$1 log=$2; shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 &
  PIDS+=($!)
  NAMES+=("$(basename "$log" .log) (pid $!)")
  LOGS+=("$log")
}

# Waits up to $1 seconds for the command after it to succeed.
waitFor() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# ---- the two namespaces and the plain path ----
ip netns add "$NSA"
ip netns add "$NSB"
ip -n "$NSA" link set lo up
ip -n "$NSB" link set lo up
ip -n "$NSA" link add veth0 type veth peer name veth0 netns "$NSB"
ip -n "$NSA" addr add 10.200.0.1/24 dev veth0
ip -n "$NSB" addr add 10.200.0.2/24 dev veth0
ip -n "$NSA" link set veth0 up
ip -n "$NSB" link set veth0 up

startIn "$NSB" "$WORK/iperf3-server.log" iperf3 -s
waitFor 5 inA bash -c "echo > /dev/tcp/10.200.0.2/5201" || die "iperf3 server did not start"

isNumber() { [[ $1 =~ ^[0-9]+([.][0-9]+)?([eE][-+]?[0-9]+)?$ ]]; }
# Bytes sent so far on a device of namespace a.
txBytes() { inA cat "/sys/class/net/$1/statistics/tx_bytes"; }

declare -A TPUT RTT
# measure NAME ADDRESS DEVICE: fills TPUT[NAME] (Mbit/s) and RTT[NAME]
# (ms), or ends the run when the path did not carry the load: pings not
# answered, iperf3 failing or receiving nothing, or fewer bytes leaving
# namespace a on DEVICE, the path's own interface, than iperf3 sent.
measure() {
  local name=$1 address=$2 device=$3 json sent before after lost
  inA ping -c 3 -W 2 "$address" >/dev/null || die "$name: $address does not answer pings"
  before=$(txBytes "$device") || die "$name: no device $device in $NSA"
  # A path that dies under iperf3 would hold its client for good.
  json=$(inA timeout -k 5 $((SECONDS_PER_RUN + 30)) iperf3 -c "$address" -t "$SECONDS_PER_RUN" -J) ||
    die "$name: iperf3 failed (status $?): $(jq -r '.error // empty' <<<"$json" 2>/dev/null)"
  after=$(txBytes "$device") || die "$name: device $device is gone"
  # A test cut short leaves its sums out: empty, never a jq error.
  TPUT[$name]=$(jq -r '(.end.sum_received.bits_per_second // empty) / 1e6' <<<"$json" 2>/dev/null) || true
  sent=$(jq -r '.end.sum_sent.bytes // empty' <<<"$json" 2>/dev/null) || true
  isNumber "${TPUT[$name]}" && isNumber "$sent" && awk -v t="${TPUT[$name]}" 'BEGIN { exit !(t + 0 > 0) }' ||
    die "$name: iperf3 received nothing"
  awk -v d="$((after - before))" -v s="$sent" 'BEGIN { exit !(d + 0 >= s + 0) }' ||
    die "$name: $((after - before)) bytes left on $device while iperf3 sent $sent: the traffic took another path"
  json=$(inA ping -c "$PINGS" -i 0.05 -q "$address") || die "$name: pings to $address lost: $json"
  RTT[$name]=$(awk -F/ '/^rtt/ {print $5}' <<<"$json")
  lost=$(sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' <<<"$json")
  isNumber "${RTT[$name]}" || die "$name: no round trip in: $json"
  printf '  %-12s %10.1f Mbit/s   rtt %7.3f ms   (%s%% of %s pings lost)\n' "$name" "${TPUT[$name]}" "${RTT[$name]}" \
    "${lost:-?}" "$PINGS"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "measuring (${SECONDS_PER_RUN} s of iperf3 and ${PINGS} pings each)"
measure plain 10.200.0.2 veth0

# ---- the overlay in tunnel mode ----
startIn "$NSA" "$WORK/coordinator.log" "$BUILD/bin/test-coordinator" --bind 10.200.0.1 --password 5eedc0de
waitFor 5 grep -q "network key" "$WORK/coordinator.log" || die "the test coordinator did not start"
KEY=$(sed -n 's/.* network key \([^ ]*\).*/\1/p' "$WORK/coordinator.log" | head -n1)
mkdir -m 700 "$WORK/state-a" "$WORK/state-b"
startIn "$NSA" "$WORK/member-a.log" "$BUILD/bin/tunnel-member" --key "$KEY" --state "$WORK/state-a" --interface orvix0
startIn "$NSB" "$WORK/member-b.log" "$BUILD/bin/tunnel-member" --key "$KEY" --state "$WORK/state-b" --interface orvix0
waitFor 20 grep -q "tunnel configured: ip=" "$WORK/member-a.log" || die "member a got no overlay address: $(cat "$WORK/member-a.log")"
waitFor 20 grep -q "tunnel configured: ip=" "$WORK/member-b.log" || die "member b got no overlay address: $(cat "$WORK/member-b.log")"
OVERLAY_B=$(sed -n 's/^tunnel configured: ip=\([0-9.]*\).*/\1/p' "$WORK/member-b.log" | head -n1)
# The path member a has to member b, as its last "path" line says.
overlayPath() { sed -n 's/^path [^ ]* //p' "$WORK/member-a.log" | tail -n1; }
overlayDirect() { [ "$(overlayPath)" = p2p ]; }
# The direct path is the one measured: the members punch it first.
waitFor 20 inA ping -c 1 -W 1 "$OVERLAY_B" || die "the overlay does not carry a ping to $OVERLAY_B"
waitFor 20 overlayDirect || die "the overlay found no direct path (member a's path: $(overlayPath))"
measure overlay "$OVERLAY_B" orvix0
overlayDirect || die "the overlay left its direct path while measured (now: $(overlayPath))"
echo "  overlay path seen by member a: $(overlayPath)"

# ---- wireguard-go ----
umask 077
wg genkey >"$WORK/wga.key"; wg pubkey <"$WORK/wga.key" >"$WORK/wga.pub"
wg genkey >"$WORK/wgb.key"; wg pubkey <"$WORK/wgb.key" >"$WORK/wgb.pub"
umask 022
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
startIn "$NSA" "$WORK/wga.log" env WG_PROCESS_FOREGROUND=1 wireguard-go "wga$$"
startIn "$NSB" "$WORK/wgb.log" env WG_PROCESS_FOREGROUND=1 wireguard-go "wgb$$"
{ waitFor 5 inA wg show "wga$$" && waitFor 5 inB wg show "wgb$$"; } || die "wireguard-go did not start"
inA wg set "wga$$" listen-port 51820 private-key "$WORK/wga.key" \
  peer "$(cat "$WORK/wgb.pub")" endpoint 10.200.0.2:51820 allowed-ips 10.201.0.2/32
inB wg set "wgb$$" listen-port 51820 private-key "$WORK/wgb.key" \
  peer "$(cat "$WORK/wga.pub")" endpoint 10.200.0.1:51820 allowed-ips 10.201.0.1/32
ip -n "$NSA" addr add 10.201.0.1/24 dev "wga$$"
ip -n "$NSB" addr add 10.201.0.2/24 dev "wgb$$"
ip -n "$NSA" link set "wga$$" up
ip -n "$NSB" link set "wgb$$" up
measure wireguard-go 10.201.0.2 "wga$$"

# ---- nebula ----
(cd "$WORK" &&
  nebula-cert ca -name tunnel-bench -out-crt ca.crt -out-key ca.key &&
  nebula-cert sign -ca-crt ca.crt -ca-key ca.key -name a -ip 10.202.0.1/24 -out-crt a.crt -out-key a.key &&
  nebula-cert sign -ca-crt ca.crt -ca-key ca.key -name b -ip 10.202.0.2/24 -out-crt b.crt -out-key b.key)
for side in a b; do
  if [ $side = a ]; then other=10.202.0.2; otherUnder=10.200.0.2; else other=10.202.0.1; otherUnder=10.200.0.1; fi
  cat >"$WORK/nebula-$side.yml" <<YAML
pki:
  ca: $WORK/ca.crt
  cert: $WORK/$side.crt
  key: $WORK/$side.key
static_host_map:
  "$other": ["$otherUnder:4242"]
lighthouse:
  am_lighthouse: false
  interval: 60
  hosts: []
listen:
  host: 0.0.0.0
  port: 4242
punchy:
  punch: false
tun:
  disabled: false
  dev: neb$side$$
  mtu: 1300
logging:
  level: warning
firewall:
  outbound:
    - port: any
      proto: any
      host: any
  inbound:
    - port: any
      proto: any
      host: any
YAML
done
startIn "$NSA" "$WORK/nebula-a.log" nebula -config "$WORK/nebula-a.yml"
startIn "$NSB" "$WORK/nebula-b.log" nebula -config "$WORK/nebula-b.yml"
waitFor 10 inA ping -c 1 -W 1 10.202.0.2 || die "nebula does not carry a ping: $(tail -n 3 "$WORK/nebula-a.log")"
measure nebula 10.202.0.2 "neba$$"

# ---- figures and ratios ----
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
echo
echo "ratios (row / column): throughput | round trip"
names=()
for n in plain overlay wireguard-go nebula; do [ -n "${TPUT[$n]:-}" ] && names+=("$n"); done
printf '  %-12s' ""; for c in "${names[@]}"; do printf ' %-21s' "$c"; done; echo
for r in "${names[@]}"; do
  printf '  %-12s' "$r"
  for c in "${names[@]}"; do
    printf ' %-21s' "$(ratio "${TPUT[$r]}" "${TPUT[$c]}") | $(ratio "${RTT[$r]}" "${RTT[$c]}")"
  done
  echo
done

echo
# verdict GOAL FIGURE LIMIT at-least|at-most: compares the two numbers
# (awk takes them as numbers, never as the text of a comparison).
verdict() {
  local what=$1 figure=$2 limit=$3 bound=$4 met
  isNumber "$figure" && isNumber "$limit" || die "$what: not numbers: '$figure', '$limit'"
  met=$(awk -v f="$figure" -v l="$limit" -v b="$bound" \
    'BEGIN { f += 0; l += 0; print ((b == "at-least" ? f >= l : f <= l) ? "met" : "missed") }')
  printf 'goal: %s: %.3f (%s %.3f): %s\n' "$what" "$figure" "${bound/-/ }" "$limit" "$met"
}
half=$(awk -v w="${TPUT[wireguard-go]}" 'BEGIN { printf "%.6f", w / 2 }')
rttLimit=$(awk -v w="${RTT[wireguard-go]}" 'BEGIN { printf "%.6f", w * 1.5 }')
verdict "overlay throughput, Mbit/s, at least nebula's" "${TPUT[overlay]}" "${TPUT[nebula]}" at-least
verdict "overlay throughput, Mbit/s, at least half of wireguard-go's" "${TPUT[overlay]}" "$half" at-least
verdict "overlay round trip, ms, within 1.5 times wireguard-go's" "${RTT[overlay]}" "$rttLimit" at-most
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
