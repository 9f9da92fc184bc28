#!/usr/bin/env bash
# Configures and builds one build tree:
#   release  build/       g++: the programs, the tests and the benchmarks
#   asan     build-asan/  clang-14 with AddressSanitizer and
#                         UndefinedBehaviorSanitizer: the tests, the programs
#                         they run and the libFuzzer targets, one tree for the
#                         sanitizer tests and the fuzz run
#   tsan     build-tsan/  g++ with ThreadSanitizer
#
#   scripts/build.sh [release|asan|tsan] [TARGET...]   default: everything
#   scripts/build.sh [release|asan|tsan] --configure   configures only
#
# The sanitizer trees are unity builds with line tables only (enough for
# their reports); the release tree compiles each file on its own, which keeps
# each file's includes honest, unless configured with ORVIX_UNITY=ON (as CI
# does); ORVIX_DEBUG_INFO=full|lines|none sets a tree's debug
# information when it is configured (cmake/DebugInfo.cmake), and
# ORVIX_TEST_CODE_O0=ON|OFF whether the test programs' own code is compiled
# unoptimized (the sanitizer trees' default; CI's release tree sets it).
# Every tree links with lld where it is installed. ccache serves
# the compiles where it is installed (ORVIX_CCACHE=0: not used).
# ORVIX_JOBS sets the parallel jobs (default: the cores this process may use).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
[ $# -gt 0 ] && shift
compiler=()
case "$flavour" in
  release) dir=$top/build;      opts=() ;;
  asan)    dir=$top/build-asan; opts=(-DORVIX_SANITIZE=ON -DORVIX_FUZZ=ON -DORVIX_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON)
           compiler=(CC=clang-14 CXX=clang++-14) ;;
  tsan)    dir=$top/build-tsan; opts=(-DORVIX_TSAN=ON -DORVIX_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON) ;;
  *) echo "build: unknown flavour '$flavour' (release, asan, tsan)" >&2; exit 2 ;;
esac
jobs=${ORVIX_JOBS:-$(nproc)}

[ -n "${ORVIX_DEBUG_INFO:-}" ] && opts+=(-DORVIX_DEBUG_INFO="$ORVIX_DEBUG_INFO")
[ -n "${ORVIX_TEST_CODE_O0:-}" ] && opts+=(-DORVIX_TEST_CODE_O0="$ORVIX_TEST_CODE_O0")
# Unset, a tree keeps what it was configured with.
[ -n "${ORVIX_UNITY:-}" ] && opts+=(-DCMAKE_UNITY_BUILD="$ORVIX_UNITY")
launcher=
if [ "${ORVIX_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then launcher=ccache; fi
opts+=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")

# A tree made earlier with another compiler (build-asan/ was a g++ tree) is
# started afresh: CMake keeps the compiler a tree was first configured with.
if [ ${#compiler[@]} -gt 0 ] && [ -f "$dir/CMakeCache.txt" ]; then
  want=${compiler[1]#CXX=}
  if ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/$want\$" "$dir/CMakeCache.txt"; then
    echo "build: $dir was configured with another compiler; configuring it afresh for $want"
    rm -rf "$dir"
  fi
fi

env "${compiler[@]}" cmake -S "$top" -B "$dir" -G Ninja "${opts[@]}" >/dev/null
[ "${1:-}" = --configure ] && exit 0
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$dir" -j "$jobs" "${targets[@]}"
