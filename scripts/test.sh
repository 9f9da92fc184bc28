#!/usr/bin/env bash
# Runs the whole test suite: the normal build, then the same tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then a short run of the
# fuzz targets (skipped when ORVIX_SKIP_FUZZ is set). Exits non-zero on any
# failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
status=0

run() {
  local flavour=$1 dir=$2
  echo "== $flavour build"
  "$top/scripts/build.sh" "$flavour"
  echo "== $flavour tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 || status=1
}

run release "$top/build"
if [ "${ORVIX_SKIP_ASAN:-}" = "" ]; then
  run asan "$top/build-asan"
fi
# A short fuzzing pass over every parser of outside bytes; see scripts/fuzz.sh.
if [ "${ORVIX_SKIP_FUZZ:-}" = "" ]; then
  "$top/scripts/fuzz.sh" || status=1
fi
exit $status
