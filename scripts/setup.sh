#!/usr/bin/env bash
# First command on a fresh Debian 12 machine (as root): installs the packages
# and builds everything.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" release
echo
echo "Built. Programs and tools are in $top/build/bin; run the tests with scripts/test.sh"
