#!/usr/bin/env bash
# The long reliability run: builds the soak, orvssh, the fault tests and
# the station soak in the release tree (only those targets), runs the soak
# with one million datagrams through the impairment proxy and the relay and
# ten SSH transfers of 2 MiB through orvssh, then the fault tests with many
# more killed writers, then a station session of 30 minutes through the
# impairment proxy (video, RC, pings, HUD, an SSH transfer a minute, a
# recording every five), and prints the figures. Exits non-zero when
# anything was delivered twice or corrupted, memory grew past its bound, a
# checksum did not match, a fault test failed, an RC packet was lost beyond
# the proxy's drops and the ones its reordering pushed out of the board's
# replay window, or a recording is unreadable.
#
#   scripts/soak.sh [--station-minutes M] [DATAGRAMS]
#                                     defaults 30 and 1000000
#   (--station-minutes 0 leaves the station soak out)
#
# ORVIX_SOAK_BUILD_DIR picks another build tree (default build/);
# ORVIX_RELIABILITY_KILLS sets the kills per state file (default 500).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
station_minutes=30
while [ $# -gt 0 ]; do
  case $1 in
    --station-minutes)
      station_minutes=${2:-}
      shift 2 || { echo "soak: --station-minutes needs a value" >&2; exit 2; }
      ;;
    --station-minutes=*) station_minutes=${1#*=}; shift ;;
    *) break ;;
  esac
done
if ! [[ $station_minutes =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  echo "soak: the station minutes must be a number, got '$station_minutes'" >&2
  exit 2
fi
datagrams=${1:-1000000}
if ! [[ $datagrams =~ ^[0-9]+$ ]] || [ "$datagrams" -lt 1 ]; then
  echo "soak: the datagram count must be a whole number, got '$datagrams'" >&2
  exit 2
fi
dir=${ORVIX_SOAK_BUILD_DIR:-$top/build}
jobs=$(nproc)

echo "== soak build"
cmake -S "$top" -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "$jobs" --target orvix_soak orvssh orvix_reliability_test tarvex_station_soak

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

if awk "BEGIN { exit !($station_minutes > 0) }"; then
  echo "== station soak: $station_minutes minutes"
  QT_QPA_PLATFORM=offscreen "$dir/bin/tarvex_station_soak" --minutes "$station_minutes" || status=1
fi
exit $status
