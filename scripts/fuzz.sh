#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
# Usage: scripts/fuzz.sh <target> [seconds] [libFuzzer arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" fuzz

build="${VELL_FUZZ_BUILD_DIR:-$root/build/fuzz}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELL_BUILD_TESTS=OFF -DVELL_BUILD_FUZZ=ON >/dev/null
target="${1:?usage: scripts/fuzz.sh <target> [seconds] [libFuzzer arguments...]}"
seconds="${2:-60}"
shift; shift || true
cmake --build "$build" -j "${VELL_JOBS:-$(nproc)}" --target "$target"
# A sanitizer report ends the run like a crash, so it leaves an input behind.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/fuzz/ubsan.supp}"
corpus="$build/corpus/$target"
mkdir -p "$corpus"
seeds="$root/fuzz/corpus/$target"
[[ -d "$seeds" ]] || seeds=""
exec "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 "$@" "$corpus" $seeds
