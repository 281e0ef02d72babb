#!/usr/bin/env bash
# Builds the benchmarks (optimised, with their peer libraries) and runs them.
# Usage: scripts/bench.sh [benchmark-name-regex] [google-benchmark arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export VELL_NPM_PEERS="${VELL_NPM_PEERS:-$HOME/.cache/vell-npm-peers}"
"$root/scripts/deps.sh" bench

build="${VELL_BENCH_BUILD_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELL_BUILD_TESTS=OFF -DVELL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VELL_JOBS:-$(nproc)}"
filter="${1:-}"
shift || true
for b in "$build"/bench/bench_*; do
  [[ -x "$b" ]] || continue
  [[ -z "$filter" || "$(basename "$b")" =~ $filter ]] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
