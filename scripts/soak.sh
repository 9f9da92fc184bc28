#!/usr/bin/env bash
# The long reliability run: builds the soak, orvssh and the fault tests in
# the release tree (only those targets), runs the soak with one million
# datagrams through the impairment proxy and the relay and ten SSH
# transfers of 2 MiB through orvssh, then the fault tests with many more
# killed writers, and prints the figures. Exits non-zero when anything was
# delivered twice or corrupted, memory grew past its bound, a checksum did
# not match, or a fault test failed.
#
#   scripts/soak.sh [DATAGRAMS]       default 1000000
#
# ORVIX_SOAK_BUILD_DIR picks another build tree (default build/);
# ORVIX_RELIABILITY_KILLS sets the kills per state file (default 500).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
datagrams=${1:-1000000}
if ! [[ $datagrams =~ ^[0-9]+$ ]] || [ "$datagrams" -lt 1 ]; then
  echo "soak: the datagram count must be a whole number, got '$datagrams'" >&2
  exit 2
fi
dir=${ORVIX_SOAK_BUILD_DIR:-$top/build}
jobs=$(nproc)

echo "== soak build"
cmake -S "$top" -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "$jobs" --target orvix_soak orvssh orvix_reliability_test

status=0
echo "== soak: $datagrams datagrams"
"$dir/bin/orvix_soak" --datagrams "$datagrams" --ssh-transfers 10 --ssh-bytes $((2 * 1024 * 1024)) || status=1

echo "== faults"
log=$(mktemp "${TMPDIR:-/tmp}/orvix-faults.XXXXXX")
trap 'rm -f "$log"' EXIT
ORVIX_RELIABILITY_KILLS=${ORVIX_RELIABILITY_KILLS:-500} "$dir/bin/orvix_reliability_test" >"$log" 2>&1 || status=1
grep -E '^(fault:|interrupted writes:)' "$log" || true
passed=$(grep -c '^\[       OK \]' "$log" || true)
failed=$(grep -c '^\[  FAILED  \] [A-Za-z]' "$log" || true)
echo "faults: $passed survived, $failed failed"
if [ "$failed" -ne 0 ]; then
  grep -E 'Failure|FAILED' "$log" | head -n 40
fi
exit $status
