#!/usr/bin/env bash
# First command on a fresh Debian 12 machine (as root): installs the packages,
# builds everything and runs the local demo network (scripts/demo.sh): the
# ground station Tarvex.Velto opens on the display with the demo board's
# tile (pick it and fly; without a display it runs under Xvfb and saves a
# screenshot), until Ctrl-C. Without a terminal (CI) the demo is left to
# scripts/test.sh, which checks it non-interactively.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
started=$SECONDS
"$top/scripts/build.sh" release
echo
echo "Built in $((SECONDS - started)) s. Programs and tools are in $top/build/bin; run the tests with scripts/test.sh"
if [ -t 0 ] && [ -t 1 ] && [ -z "${CI:-}" ]; then
  echo
  exec "$top/scripts/demo.sh"
fi
