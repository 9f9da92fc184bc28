#!/usr/bin/env bash
# Runs the whole test suite and prints each stage's time at the end. Exits
# non-zero on any failure.
#   release  the normal build's tests (build/)
#   demo     the demo network end to end: one ssh through orvssh
#   desktop  the demo as on a desktop: on a display, served until Ctrl-C
#            (tests/scripts/demo_desktop_test.sh)
#   asan     the same tests built with clang's AddressSanitizer and
#            UndefinedBehaviorSanitizer (build-asan/, which also holds the
#            fuzz targets); ORVIX_SKIP_ASAN=1 leaves it out
#   tsan     the threaded units' tests under ThreadSanitizer (build-tsan/);
#            ORVIX_SKIP_TSAN=1 leaves it out
#   fuzz     a short run of every fuzz target (scripts/fuzz.sh);
#            ORVIX_SKIP_FUZZ=1 leaves it out
# Each tree is built once, with only what its stage runs. The test cases
# mostly wait (on timers, sockets, sshd, namespaces) rather than compute: the
# release tests keep two cores about a third busy, the sanitizer tests about
# two thirds. So ctest runs four release cases per core and two sanitizer
# cases per core, and the next tree builds at the lowest priority while the
# last one's tests run, on the cores they leave idle; once the run waits for
# that build alone, it goes back to the normal priority, so that other work
# on the machine cannot starve it.
# ORVIX_JOBS sets the build jobs (default: the cores); ORVIX_TEST_JOBS, when
# set, the cases at a time of every stage.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ORVIX_JOBS:-$(nproc)}
release_test_jobs=${ORVIX_TEST_JOBS:-$((4 * jobs))}
sanitizer_test_jobs=${ORVIX_TEST_JOBS:-$((2 * jobs))}
status=0
export ORVIX_REQUIRE_ALL=${ORVIX_REQUIRE_ALL:-1}  # a test that cannot build its namespaces, NAT or sshd fails here

# The programs with threads of their own that run under ThreadSanitizer, by
# target name (extended regular expressions, one a line): build-tsan/ builds
# only these and what they link, and ctest runs their cases by label (each
# case carries its program's name). A race report ends the program with an
# error, so it fails its test.
tsan_targets=(
  'orvix_engine.*_test'          # the engine's tests
  'orvix_tunnel_test'            # tunnel mode
  'orvssh.*'                     # the console program and its tests
  'orvix_reliability_test'       # faults end to end
  'orvix_soak'                   # the soak's short form
  'orvix_impairment_proxy_test'
  'tarvex_ssh_tunnel_test'       # the station's SSH tunnel: channels, flow control
  'tarvex_video_verbose_test'    # the video statistics' timer lines
  # The station's threads (the engine's, the joystick reader, the RC sender)
  # hand work to the Qt thread through queuedCall (station/base/queued_call.h),
  # which makes Qt's hand-over visible to ThreadSanitizer.
  'tarvex_link.*_test'           # the station's link: engine thread, bridge, streams
  'tarvex_ssh_tunnel_link_test'  # the SSH tunnel over the link
  'tarvex_joystick.*_test'       # the joystick's reader thread
  'tarvex_crossfire_test'        # the RC sender's thread
  'tarvex_rc_end_to_end_test'    # stick to board over the link
  # GStreamer hands work to its pooled streaming threads under GLib's own
  # locks; the widget and the test source show that order through
  # overlay/protocol/thread_order.h.
  'tarvex_video_test'            # GStreamer's streaming threads, recording
  'tarvex_faults_test'           # faults end to end, video included
)

# Build logs of the stages that run in the background; kept when one fails.
logs=$(mktemp -d "${TMPDIR:-/tmp}/orvix-test-logs.XXXXXX")

# Stage bookkeeping for the summary: wall time, and the CPU time of the
# stage's processes.
summary=()
now() { local t=$EPOCHREALTIME; echo "${t/,/.}"; }
# The CPU time of a shell's children that it waited for, from what `times`
# wrote (its second line: user and system time as 1m2.345s 0m0.678s).
cpu_of_times() { sed -n '2{s/,/./g;p}' "$1" | awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } print s }'; }
# The machine's load average as the stage ends (over 1, 5 and 15 minutes):
# a stage's time means little without what else ran beside it.
load_now() { cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo '? ? ?'; }
record() {  # record NAME START END CPU EXIT
  local result=ok
  [ "$5" -eq 0 ] || { result="FAILED (exit $5)"; status=1; }
  summary+=("$(awk -v n="$1" -v t0="$2" -v t1="$3" -v c="$4" -v r="$result" -v l="$(load_now)" \
    'BEGIN { printf "  %-14s %8.1f s %9.1f s CPU  load %-16s %s", n, t1 - t0, c, l, r }')")
  # Also as it ends, so that an interrupted run still shows what it took.
  echo "== time:${summary[-1]}"
}
skipped() { summary+=("$(printf '  %-14s %s' "$1" "not run: $2")"); status=1; }

# stage NAME COMMAND...: runs COMMAND in the foreground, in a subshell whose
# children are the stage's processes only (this shell also reaps the
# background stages).
stage() {
  local name=$1 rc=0 t0
  shift
  echo "== $name"
  t0=$(now)
  ( rc=0; "$@" || rc=$?; times >"$logs/stage.times"; exit $rc ) || rc=$?
  record "$name" "$t0" "$(now)" "$(cpu_of_times "$logs/stage.times")" $rc
  return $rc
}

# background NAME COMMAND...: starts COMMAND at the lowest priority, in a
# session of its own (so that an interrupted run ends it with everything it
# started), its output in a log; finish NAME waits for it and shows the end
# of the log when it failed. Where the kernel groups the scheduling by
# session (autogroup), a new session would get an even share of the cores
# whatever its nice value, so the session's own group is made the lowest
# priority too.
declare -A bg_pid bg_log bg_start
background() {
  local name=$1 log=$logs/${1// /-}.log
  shift
  echo "== $name: in the background at low priority (log: $log)"
  bg_log[$name]=$log
  bg_start[$name]=$(now)
  (
    rc=0
    setsid bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null; exec nice -n 19 "$@"' background "$@" \
      >"$log" 2>&1 </dev/null &
    echo $! >"$log.pid"
    wait $! || rc=$?
    times >"$log.times"
    exit $rc
  ) &
  bg_pid[$name]=$!
}
# promote NAME: the background stage back at the normal priority (its
# session's group and every process in it; the processes it starts from now
# on inherit it). Only root may do so; otherwise it stays as it was.
promote() {
  local pid
  pid=$(cat "${bg_log[$1]}.pid" 2>/dev/null) || return 0
  { echo 0 >"/proc/$pid/autogroup"; } 2>/dev/null || true
  renice -n 0 -g "$pid" >/dev/null 2>&1 || true
}
finish() {
  local name=$1 rc=0
  promote "$name"
  wait "${bg_pid[$name]}" || rc=$?
  unset "bg_pid[$name]"
  record "$name" "${bg_start[$name]}" "$(now)" "$(cpu_of_times "${bg_log[$name]}.times")" $rc
  if [ $rc -eq 0 ]; then
    echo "== $name: done"
  else
    echo "== $name: FAILED (exit $rc); the end of ${bg_log[$name]}:"
    grep -E 'error|FAILED' "${bg_log[$name]}" | head -n 40 || true
    tail -n 40 "${bg_log[$name]}"
  fi
  return $rc
}
end_background() {
  local name pid
  for name in "${!bg_pid[@]}"; do
    pid=$(cat "${bg_log[$name]}.pid" 2>/dev/null) && kill -- "-$pid" 2>/dev/null || true
  done
}
trap end_background EXIT

tests() {  # tests DIR CASES-AT-A-TIME CTEST-ARGUMENTS...
  local dir=$1 cases=$2
  shift 2
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$cases" --output-on-failure "$@"
}

# The ThreadSanitizer tree: the targets named above. Configured here, so
# that the build in the background knows what to build and ctest which
# labels to run.
tsan_dir=$top/build-tsan
tsan_built=()
tsan_configure() {
  "$top/scripts/build.sh" tsan --configure
  local pattern
  pattern="^($(IFS='|'; echo "${tsan_targets[*]}"))\$"
  mapfile -t tsan_built < <(cmake --build "$tsan_dir" --target help |
    sed -n 's/^\([A-Za-z0-9_.-]*\): .*/\1/p' | grep -E "$pattern" || true)
  [ ${#tsan_built[@]} -gt 0 ] || { echo "tsan: no target matches $pattern" >&2; return 1; }
}
tsan_tests() {
  local labels
  labels=$(IFS='|'; echo "${tsan_built[*]}")
  # G_SLICE: GLib's slice allocator hands a freed GstBuffer's memory to
  # the next buffer on another thread under its own locks, out of
  # ThreadSanitizer's sight (tests/sanitizers/tsan.supp says more); with
  # malloc each buffer is a fresh allocation.
  # die_after_fork=0: Qt's QProcess starts its children with clone(CLONE_VM |
  # CLONE_VFORK), in the test's own memory until they exec; ThreadSanitizer
  # takes that for a fork of a threaded process and ends the test at its
  # next new thread (a link started once a holder of a port runs as nobody).
  G_SLICE=always-malloc \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$top/tests/sanitizers/tsan.supp \
    tests "$tsan_dir" "$sanitizer_test_jobs" -L "^($labels)\$" --timeout 900
}

# The run itself, in a function: bash reads all of it before it starts, so a
# checkout that changes this file under a running suite does not derail it.
main() {
  asan=0 tsan=0 fuzz=0
  [ "${ORVIX_SKIP_ASAN:-}" = "" ] && asan=1
  [ "${ORVIX_SKIP_TSAN:-}" = "" ] && tsan=1
  [ "${ORVIX_SKIP_FUZZ:-}" = "" ] && fuzz=1

  started=$(now)
  release_built=1
  stage "release build" "$top/scripts/build.sh" release || release_built=0
  # build-asan/ holds the fuzz targets too: without the asan stage only those.
  if [ $asan = 1 ]; then
    background "asan build" "$top/scripts/build.sh" asan
  elif [ $fuzz = 1 ]; then
    background "fuzz build" "$top/scripts/build.sh" asan fuzz
  fi
  if [ $release_built = 1 ]; then
    stage "release tests" tests "$top/build" "$release_test_jobs" --timeout 600 || true
    # The demo network end to end: one ssh through orvssh, the test board and sshd.
    stage "demo check" "$top/scripts/demo.sh" --check || true
    # The same demo as on a desktop: on a display of "the user's", until
    # Ctrl-C.
    stage "demo desktop" "$top/tests/scripts/demo_desktop_test.sh" || true
  else
    skipped "release tests" "the release build failed"
    skipped "demo check" "the release build failed"
    skipped "demo desktop" "the release build failed"
  fi

  asan_built=0
  if [ $asan = 1 ]; then
    finish "asan build" && asan_built=1 || true
  elif [ $fuzz = 1 ]; then
    finish "fuzz build" && asan_built=1 || true
  fi
  tsan_ready=0
  if [ $tsan = 1 ]; then
    if tsan_configure; then
      background "tsan build" "$top/scripts/build.sh" tsan "${tsan_built[@]}"
      tsan_ready=1
    else
      skipped "tsan build" "the tree did not configure"
      skipped "tsan tests" "the tree did not configure"
    fi
  fi
  if [ $asan = 1 ]; then
    if [ $asan_built = 1 ]; then
      stage "asan tests" tests "$top/build-asan" "$sanitizer_test_jobs" --timeout 600 || true
    else
      skipped "asan tests" "the asan build failed"
    fi
  fi
  if [ $tsan_ready = 1 ]; then
    if finish "tsan build"; then
      stage "tsan tests" tsan_tests || true
    else
      skipped "tsan tests" "the tsan build failed"
    fi
  fi
  # A short fuzzing pass over every parser of outside bytes; alone on the
  # cores, since each target fuzzes for a fixed time.
  if [ $fuzz = 1 ]; then
    if [ $asan_built = 1 ]; then
      stage "fuzz" "$top/scripts/fuzz.sh" || true
    else
      skipped "fuzz" "build-asan/ did not build"
    fi
  fi

  echo
  echo "== stage times: $jobs build jobs, $release_test_jobs release and $sanitizer_test_jobs sanitizer test cases at a time"
  echo "   (wall time, the CPU time of the stage's processes, and the machine's load average"
  echo "   over 1, 5 and 15 minutes as the stage ended, of $(nproc) cores)"
  printf '%s\n' "${summary[@]}"
  awk -v t0="$started" -v t1="$(now)" -v l="$(load_now)" \
    'BEGIN { printf "  %-14s %8.1f s %16s load %s\n", "total", t1 - t0, "", l }'
  if [ $status -eq 0 ]; then
    rm -rf "$logs"
  else
    echo "Build logs of the background stages: $logs"
  fi
  return $status
}
main "$@"
exit $?
