#!/usr/bin/env bash
# Tunnel benchmark: TCP throughput (iperf3) and ping round trip between the
# same two network namespaces, in one run, over
#   - a plain veth pair (the underlay itself),
#   - the overlay in tunnel mode (two tunnel-member engines and the test
#     coordinator, direct path over the veth pair),
#   - wireguard-go and nebula, each set up between the same namespaces,
# then each figure and its ratios to the plain path and to each peer.
# Goals: overlay throughput at least nebula's and at least half of
# wireguard-go's; overlay round trip within 1.5 times wireguard-go's.
#
#   bench/tunnel_bench.sh [BUILD_DIR]      (as root; default BUILD_DIR: build)
#
# Needs the tunnel-member and test-coordinator targets built in BUILD_DIR,
# and iproute2, iputils-ping, iperf3, jq; wireguard-go with wireguard-tools
# and nebula are measured when installed and skipped with a message when not.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
SECONDS_PER_RUN=${TUNNEL_BENCH_SECONDS:-5}
PINGS=${TUNNEL_BENCH_PINGS:-50}

die() { echo "tunnel_bench: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (namespaces, adapters)"
for tool in ip ping iperf3 jq; do command -v "$tool" >/dev/null || die "$tool is not installed"; done
for prog in tunnel-member test-coordinator; do
  [ -x "$BUILD/bin/$prog" ] || die "$BUILD/bin/$prog missing: cmake --build $BUILD --target tunnel-member test-coordinator"
done

TAG=tb$$
NSA=$TAG-a
NSB=$TAG-b
WORK=$(mktemp -d /tmp/tunnel-bench.XXXXXX)
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns delete "$NSA" 2>/dev/null || true
  ip netns delete "$NSB" 2>/dev/null || true
  rm -f "/var/run/wireguard/wga$$.sock" "/var/run/wireguard/wgb$$.sock"
  rm -rf "$WORK"
}
trap cleanup EXIT

inA() { ip netns exec "$NSA" "$@"; }
inB() { ip netns exec "$NSB" "$@"; }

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

inB iperf3 -s >"$WORK/iperf3-server.log" 2>&1 &
PIDS+=($!)
waitFor 5 inA bash -c "echo > /dev/tcp/10.200.0.2/5201" || die "iperf3 server did not start"

declare -A TPUT RTT
# measure NAME ADDRESS: fills TPUT[NAME] (Mbit/s) and RTT[NAME] (ms).
measure() {
  local name=$1 address=$2 json
  inA ping -c 3 -W 2 "$address" >/dev/null || { echo "  $name: $address does not answer" >&2; return 1; }
  json=$(inA iperf3 -c "$address" -t "$SECONDS_PER_RUN" -J)
  TPUT[$name]=$(jq -r '.end.sum_received.bits_per_second / 1e6' <<<"$json")
  RTT[$name]=$(inA ping -c "$PINGS" -i 0.05 -q "$address" | awk -F/ '/^rtt/ {print $5}')
  printf '  %-12s %10.1f Mbit/s   rtt %7.3f ms\n' "$name" "${TPUT[$name]}" "${RTT[$name]}"
}

echo "measuring (${SECONDS_PER_RUN} s of iperf3 and ${PINGS} pings each)"
measure plain 10.200.0.2

# ---- the overlay in tunnel mode ----
inA "$BUILD/bin/test-coordinator" --bind 10.200.0.1 --password 5eedc0de >"$WORK/coordinator.log" 2>&1 &
PIDS+=($!)
waitFor 5 grep -q "network key" "$WORK/coordinator.log" || die "the test coordinator did not start"
KEY=$(sed -n 's/.* network key \([^ ]*\).*/\1/p' "$WORK/coordinator.log" | head -n1)
mkdir -m 700 "$WORK/state-a" "$WORK/state-b"
inA "$BUILD/bin/tunnel-member" --key "$KEY" --state "$WORK/state-a" --interface orvix0 >"$WORK/member-a.log" 2>&1 &
PIDS+=($!)
inB "$BUILD/bin/tunnel-member" --key "$KEY" --state "$WORK/state-b" --interface orvix0 >"$WORK/member-b.log" 2>&1 &
PIDS+=($!)
waitFor 20 grep -q "tunnel configured: ip=" "$WORK/member-a.log" || die "member a got no overlay address: $(cat "$WORK/member-a.log")"
waitFor 20 grep -q "tunnel configured: ip=" "$WORK/member-b.log" || die "member b got no overlay address: $(cat "$WORK/member-b.log")"
OVERLAY_B=$(sed -n 's/^tunnel configured: ip=\([0-9.]*\).*/\1/p' "$WORK/member-b.log" | head -n1)
# Let the members punch their direct path before measuring it.
waitFor 20 inA ping -c 1 -W 1 "$OVERLAY_B" || die "the overlay does not carry a ping to $OVERLAY_B"
sleep 2
measure overlay "$OVERLAY_B" || true
echo "  overlay path seen by member a: $(sed -n 's/^path [^ ]* //p' "$WORK/member-a.log" | tail -n1)"

# ---- wireguard-go ----
if command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  umask 077
  wg genkey >"$WORK/wga.key"; wg pubkey <"$WORK/wga.key" >"$WORK/wga.pub"
  wg genkey >"$WORK/wgb.key"; wg pubkey <"$WORK/wgb.key" >"$WORK/wgb.pub"
  umask 022
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  inA env WG_PROCESS_FOREGROUND=1 wireguard-go "wga$$" >"$WORK/wga.log" 2>&1 &
  PIDS+=($!)
  inB env WG_PROCESS_FOREGROUND=1 wireguard-go "wgb$$" >"$WORK/wgb.log" 2>&1 &
  PIDS+=($!)
  waitFor 5 inA wg show "wga$$" && waitFor 5 inB wg show "wgb$$" || die "wireguard-go did not start"
  inA wg set "wga$$" listen-port 51820 private-key "$WORK/wga.key" \
    peer "$(cat "$WORK/wgb.pub")" endpoint 10.200.0.2:51820 allowed-ips 10.201.0.2/32
  inB wg set "wgb$$" listen-port 51820 private-key "$WORK/wgb.key" \
    peer "$(cat "$WORK/wga.pub")" endpoint 10.200.0.1:51820 allowed-ips 10.201.0.1/32
  ip -n "$NSA" addr add 10.201.0.1/24 dev "wga$$"
  ip -n "$NSB" addr add 10.201.0.2/24 dev "wgb$$"
  ip -n "$NSA" link set "wga$$" up
  ip -n "$NSB" link set "wgb$$" up
  measure wireguard-go 10.201.0.2 || true
else
  echo "  wireguard-go: not installed (Debian packages wireguard-go and wireguard-tools), skipped"
fi

# ---- nebula ----
if command -v nebula >/dev/null && command -v nebula-cert >/dev/null; then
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
  inA nebula -config "$WORK/nebula-a.yml" >"$WORK/nebula-a.log" 2>&1 &
  PIDS+=($!)
  inB nebula -config "$WORK/nebula-b.yml" >"$WORK/nebula-b.log" 2>&1 &
  PIDS+=($!)
  waitFor 10 inA ping -c 1 -W 1 10.202.0.2 || echo "  nebula: no answer yet: $(tail -n 3 "$WORK/nebula-a.log")"
  measure nebula 10.202.0.2 || true
else
  echo "  nebula: not installed (Debian package nebula), skipped"
fi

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
verdict() { if awk -v v="$2" 'BEGIN { exit !(v) }'; then echo "  met:     $1"; else echo "  missed:  $1"; fi; }
if [ -n "${TPUT[overlay]:-}" ]; then
  if [ -n "${TPUT[nebula]:-}" ]; then
    verdict "throughput at least nebula's" "${TPUT[overlay]} >= ${TPUT[nebula]}"
  fi
  if [ -n "${TPUT[wireguard-go]:-}" ]; then
    verdict "throughput at least half of wireguard-go's" "${TPUT[overlay]} >= ${TPUT[wireguard-go]} / 2"
    verdict "round trip within 1.5 times wireguard-go's" "${RTT[overlay]} <= ${RTT[wireguard-go]} * 1.5"
  fi
else
  echo "  the overlay could not be measured"
fi
