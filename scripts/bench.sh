#!/usr/bin/env bash
# Builds the benchmarks (optimised, with their peer libraries) and runs them, then prints
# every ratio they measured with its target and whether it held (bench/README.md).
# Usage: scripts/bench.sh [benchmark-name-regex] [google-benchmark arguments...]
# Settings: VELL_BENCH_BUILD_DIR (build folder), VELL_JOBS (build jobs), VELL_BENCH_CPU
# (the core single-threaded programs are pinned to; the last core by default, "none" for
# no pinning), VELL_BENCH_ROUNDS and VELL_BENCH_TURN_MS (rounds and turn length).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export VELL_NPM_PEERS="${VELL_NPM_PEERS:-$HOME/.cache/vell-npm-peers}"
"$root/scripts/deps.sh" bench

build="${VELL_BENCH_BUILD_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELL_BUILD_TESTS=OFF -DVELL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VELL_JOBS:-$(nproc)}"

cpu="${VELL_BENCH_CPU-$(($(nproc) - 1))}"
[[ "$cpu" == "none" ]] && cpu=""
export VELL_BENCH_CPU="$cpu"

filter="${1:-}"
shift || true
ratios=$(mktemp)
output=$(mktemp)
trap 'rm -f "$ratios" "$output"' EXIT
for b in "$build"/bench/bench_*; do
  [[ -x "$b" ]] || continue
  [[ -z "$filter" || "$(basename "$b")" =~ $filter ]] || continue
  echo "== $(basename "$b")"
  "$b" "$@" | tee "$output"
  grep '^ratio | ' "$output" >>"$ratios" || true
done

echo
echo "== Ratios (median of interleaved rounds, lowest-highest in brackets)"
if [[ -n "$cpu" ]]; then
  echo "   single-threaded programs pinned to core $cpu; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
fi
sed 's/^ratio | /   /' "$ratios"
targets=$(grep -c -E '\| (held|MISSED)$' "$ratios" || true)
missed=$(grep -c '| MISSED$' "$ratios" || true)
echo "   $((targets - missed)) of $targets targets held, $missed missed"
