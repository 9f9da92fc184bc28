#!/usr/bin/env bash
# Builds the libFuzzer targets in build-asan/ (clang-14, AddressSanitizer,
# UndefinedBehaviorSanitizer, leak detection: the sanitizer tests' tree, see
# scripts/build.sh) and runs every one of them, in parallel over the cores.
#
#   scripts/fuzz.sh                 short run: ORVIX_FUZZ_SECONDS (8) per target
#   scripts/fuzz.sh --long SECONDS  a longer run on demand
#
# Each target first replays its inputs in fuzz/regressions/<target>/, then
# fuzzes from a copy of fuzz/corpus/<target>/ in a temporary folder: the
# repository's corpus is never written. Prints the executions run per
# target and exits non-zero on any crash, leak, time-out or sanitizer
# report, naming the input that caused it (kept in the temporary folder).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

seconds=${ORVIX_FUZZ_SECONDS:-8}
long=0
case "${1:-}" in
  "") ;;
  --long)
    seconds=${2:-}
    long=1
    ;;
  *)
    echo "usage: scripts/fuzz.sh [--long SECONDS]" >&2
    exit 2
    ;;
esac
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "fuzz: the run time must be a whole number of seconds, got '$seconds'" >&2
  exit 2
fi

dir=$top/build-asan
jobs=${ORVIX_JOBS:-$(nproc)}
echo "== fuzz build"
"$top/scripts/build.sh" asan fuzz

mapfile -t targets < "$dir/fuzz/targets.txt"
work=$(mktemp -d "${TMPDIR:-/tmp}/orvix-fuzz.XXXXXX")
# The targets that go through files keep them on a memory-backed folder
# where there is one; removed at the end, also after a crash.
scratch_base=/dev/shm
[ -d "$scratch_base" ] && [ -w "$scratch_base" ] || scratch_base=$work
export ORVIX_FUZZ_SCRATCH
ORVIX_FUZZ_SCRATCH=$(mktemp -d "$scratch_base/orvix-fuzz-files.XXXXXX")
trap 'rm -rf "$ORVIX_FUZZ_SCRATCH"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its log, status and artifacts go to $work/<target>/.
run_target() {
  local name=$1 bin=$dir/bin/${1}_fuzz out=$work/$1
  mkdir -p "$out/corpus" "$out/artifacts"
  if [ -d "$top/fuzz/corpus/$name" ]; then
    cp -R "$top/fuzz/corpus/$name/." "$out/corpus/"
  fi
  local dict=() regressions=()
  [ -f "$top/fuzz/dictionaries/$name.dict" ] && dict=(-dict="$top/fuzz/dictionaries/$name.dict")
  if [ -d "$top/fuzz/regressions/$name" ]; then
    mapfile -t regressions < <(find "$top/fuzz/regressions/$name" -type f ! -name '*.md' | sort)
  fi
  local status=0
  if [ ${#regressions[@]} -gt 0 ]; then
    "$bin" -timeout=10 -artifact_prefix="$out/artifacts/" "${regressions[@]}" >"$out/regressions.log" 2>&1 || status=$?
  fi
  if [ $status -eq 0 ]; then
    "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/artifacts/" "${dict[@]}" "$out/corpus" >"$out/fuzz.log" 2>&1 || status=$?
  fi
  echo "$status" >"$out/status"
}

echo "== fuzz: ${#targets[@]} targets, $seconds s each, $jobs at a time"
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$name" &
done
wait || true

# Anything that a sanitizer or a check says counts, whatever the exit code.
report='ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error:|fuzz check failed|SUMMARY: '
failed=0
for name in "${targets[@]}"; do
  out=$work/$name
  status=$(cat "$out/status" 2>/dev/null || echo missing)
  runs=$(grep -ho 'stat::number_of_executed_units: [0-9]*' "$out/fuzz.log" 2>/dev/null | tail -n 1 | awk '{print $2}')
  if [ "$status" = 0 ] && ! grep -qE "$report" "$out"/*.log 2>/dev/null; then
    printf 'fuzz: %-14s %12s executions  ok\n' "$name" "${runs:-0}"
    continue
  fi
  failed=$((failed + 1))
  printf 'fuzz: %-14s %12s executions  FAILED (exit %s)\n' "$name" "${runs:-0}" "$status"
  for log in "$out"/regressions.log "$out"/fuzz.log; do
    [ -f "$log" ] || continue
    # The reports, and the stack frames that are ours rather than the
    # fuzzer's or the C library's.
    grep -E "$report|Test unit written to|^ +#[0-9]+ " "$log" |
      grep -vE 'fuzzer::|__sanitizer_|/libc\.so|nptl/|stdlib/|csu/| in _start' |
      head -n 40 | sed "s/^/  $name: /" || true
  done
  for input in "$out"/artifacts/*; do
    [ -e "$input" ] && echo "  $name: failing input: $input"
  done
  # A failing regression input is in the repository itself.
  if [ -f "$out/regressions.log" ] && grep -qE "$report" "$out/regressions.log"; then
    grep -h 'Running: ' "$out/regressions.log" | tail -n 1 | sed "s/^/  $name: replaying /"
  fi
  echo "  $name: full logs: $out"
done

if [ $failed -ne 0 ]; then
  echo "fuzz: $failed of ${#targets[@]} targets found a fault; inputs and logs kept in $work"
  exit 1
fi
if [ $long -eq 1 ]; then
  echo "fuzz: all ${#targets[@]} targets clean; the grown corpora are in $work/<target>/corpus"
else
  rm -rf "$work"
  echo "fuzz: all ${#targets[@]} targets clean"
fi
