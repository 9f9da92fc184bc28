#!/usr/bin/env bash
# Runs the whole test suite: the normal build, then the same tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the engine, console
# and reliability tests built with ThreadSanitizer (skipped when
# ORVIX_SKIP_TSAN is set), then a short run of the fuzz targets (skipped when
# ORVIX_SKIP_FUZZ is set). Exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
status=0
export ORVIX_REQUIRE_ALL=${ORVIX_REQUIRE_ALL:-1}  # a test that cannot build its namespaces, NAT or sshd fails here

run() {
  local flavour=$1 dir=$2
  echo "== $flavour build"
  "$top/scripts/build.sh" "$flavour"
  echo "== $flavour tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 || status=1
}

run release "$top/build"
# The demo network end to end: one ssh through orvssh, the test board and sshd.
"$top/scripts/demo.sh" --check || status=1
if [ "${ORVIX_SKIP_ASAN:-}" = "" ]; then
  run asan "$top/build-asan"
fi
# The programs with threads of their own, built with ThreadSanitizer: the
# engine's tests, the console's program and tests, the reliability tests and
# the soak (every target of the tree whose name says so, so that new test
# programs of these units join by themselves). Only these targets are built,
# and ctest picks their cases by label (each case carries its program's
# name). A race report ends the program with an error, so it fails its test.
tsan_pattern='^(orvix_engine.*_test|orvix_tunnel_test|orvssh.*|orvix_reliability_test|orvix_soak|orvix_impairment_proxy_test)$'
if [ "${ORVIX_SKIP_TSAN:-}" = "" ]; then
  dir=$top/build-tsan
  echo "== tsan build (engine, console and reliability)"
  cmake -S "$top" -B "$dir" -G Ninja -DORVIX_TSAN=ON -DORVIX_BUILD_BENCH=OFF >/dev/null
  mapfile -t built < <(cmake --build "$dir" --target help | sed -n 's/^\([A-Za-z0-9_.-]*\): .*/\1/p' |
    grep -E "$tsan_pattern" || true)
  cmake --build "$dir" -j "$jobs" --target "${built[@]}"
  echo "== tsan tests"
  labels=$(IFS='|'; echo "${built[*]}")
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" -L "^($labels)\$" -j "$jobs" --output-on-failure --timeout 900 || status=1
fi
# A short fuzzing pass over every parser of outside bytes; see scripts/fuzz.sh.
if [ "${ORVIX_SKIP_FUZZ:-}" = "" ]; then
  "$top/scripts/fuzz.sh" || status=1
fi
exit $status
