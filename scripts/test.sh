#!/usr/bin/env bash
# Runs the whole test suite, stage by stage, and prints each stage's time at
# the end. Exits non-zero on any failure.
#   release  the normal build's tests (build/)
#   demo     the demo network end to end: one ssh through orvssh
#   asan     the same tests built with clang's AddressSanitizer and
#            UndefinedBehaviorSanitizer (build-asan/, which also holds the
#            fuzz targets); ORVIX_SKIP_ASAN=1 leaves it out
#   tsan     the threaded units' tests under ThreadSanitizer (build-tsan/);
#            ORVIX_SKIP_TSAN=1 leaves it out
#   fuzz     a short run of every fuzz target (scripts/fuzz.sh);
#            ORVIX_SKIP_FUZZ=1 leaves it out
# Each tree is built once, with only what its stage runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ORVIX_JOBS:-$(nproc)}
status=0

# The programs with threads of their own that run under ThreadSanitizer, by
# target name (extended regular expressions, one a line): build-tsan/ builds
# only these and what they link, and ctest runs their cases by label (each
# case carries its program's name). A race report ends the program with an
# error, so it fails its test.
tsan_targets=(
  'orvix_engine.*_test'          # the engine's tests
  'orvssh.*'                     # the console program and its tests
  'orvix_reliability_test'       # faults end to end
  'orvix_soak'                   # the soak's short form
  'orvix_impairment_proxy_test'
)

# Stage bookkeeping: wall time, and the CPU time of the stage's processes
# (the children this shell waited for), for the summary at the end.
summary=()
now() { local t=$EPOCHREALTIME; echo "${t/,/.}"; }
children_cpu() {
  local file
  file=$(mktemp)
  times >"$file"
  # The second line holds the children's user and system time: 1m2.345s 0m0.678s.
  sed -n '2{s/,/./g;p}' "$file" |
    awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } print s }'
  rm -f "$file"
}
stage() {
  local name=$1 rc=0 t0 cpu0 result=ok
  shift
  echo "== $name"
  t0=$(now)
  cpu0=$(children_cpu)
  "$@" || rc=$?
  [ $rc -eq 0 ] || { result="FAILED (exit $rc)"; status=1; }
  summary+=("$(awk -v n="$name" -v t0="$t0" -v t1="$(now)" -v c0="$cpu0" -v c1="$(children_cpu)" \
    -v r="$result" 'BEGIN { printf "  %-14s %8.1f s %9.1f s CPU  %s", n, t1 - t0, c1 - c0, r }')")
}

tests() {
  local dir=$1
  shift
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@"
}

# The ThreadSanitizer tree: only the targets named above.
tsan_dir=$top/build-tsan
tsan_built=()
tsan_build() {
  "$top/scripts/build.sh" tsan --configure
  local pattern
  pattern="^($(IFS='|'; echo "${tsan_targets[*]}"))\$"
  mapfile -t tsan_built < <(cmake --build "$tsan_dir" --target help |
    sed -n 's/^\([A-Za-z0-9_.-]*\): .*/\1/p' | grep -E "$pattern" || true)
  [ ${#tsan_built[@]} -gt 0 ] || { echo "tsan: no target matches $pattern" >&2; return 1; }
  "$top/scripts/build.sh" tsan "${tsan_built[@]}"
}
tsan_tests() {
  local labels
  labels=$(IFS='|'; echo "${tsan_built[*]}")
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    tests "$tsan_dir" -L "^($labels)\$" --timeout 900
}

started=$(now)
stage "release build" "$top/scripts/build.sh" release
stage "release tests" tests "$top/build" --timeout 600
stage "demo check" "$top/scripts/demo.sh" --check
if [ "${ORVIX_SKIP_ASAN:-}" = "" ]; then
  stage "asan build" "$top/scripts/build.sh" asan
  stage "asan tests" tests "$top/build-asan" --timeout 600
fi
if [ "${ORVIX_SKIP_TSAN:-}" = "" ]; then
  stage "tsan build" tsan_build
  stage "tsan tests" tsan_tests
fi
# A short fuzzing pass over every parser of outside bytes; its targets are
# built in build-asan/ already unless the asan stage was left out.
if [ "${ORVIX_SKIP_FUZZ:-}" = "" ]; then
  stage "fuzz" "$top/scripts/fuzz.sh"
fi

echo
echo "== stage times on $jobs jobs (wall, and CPU time of the stage's processes)"
printf '%s\n' "${summary[@]}"
awk -v t0="$started" -v t1="$(now)" 'BEGIN { printf "  %-14s %8.1f s\n", "total", t1 - t0 }'
exit $status
