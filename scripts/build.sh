#!/usr/bin/env bash
# Configures and builds one build tree: build/ by default, build-asan/ with
# "asan" (AddressSanitizer + UndefinedBehaviorSanitizer), build-tsan/ with "tsan".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
case "$flavour" in
  release) dir=$top/build;      opts=() ;;
  asan)    dir=$top/build-asan; opts=(-DORVIX_SANITIZE=ON -DORVIX_BUILD_BENCH=OFF) ;;
  tsan)    dir=$top/build-tsan; opts=(-DORVIX_TSAN=ON -DORVIX_BUILD_BENCH=OFF) ;;
  *) echo "build: unknown flavour '$flavour' (release, asan, tsan)" >&2; exit 2 ;;
esac
jobs=$(nproc)
cmake -S "$top" -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
