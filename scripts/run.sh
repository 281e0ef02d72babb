#!/usr/bin/env bash
# Builds the program (optimised) and runs it. Usage: scripts/run.sh [program arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

build="${VELL_BUILD_DIR:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${VELL_JOBS:-$(nproc)}" --target VellClientServices
exec "$build/launcher/VellClientServices" "$@"
