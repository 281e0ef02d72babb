#!/usr/bin/env bash
# Checks that includes and links follow the folder order (scripts/check-deps.py) and that
# launcher/, products/, agent/, patching/ and tools/release/ include no path-writing header
# (scripts/check-shared-folders.py), builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, checks that what those folders
# built calls nothing by path (check-shared-folders.py --built), checks the thread-safety
# annotations with clang (scripts/check-thread-safety.py), runs every test, and fails when
# the tests wrote outside their own folders (scripts/check-outside-writes.py).
# Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export VELL_NPM_PEERS="${VELL_NPM_PEERS:-$HOME/.cache/vell-npm-peers}"
"$root/scripts/deps.sh" test
/usr/bin/python3 "$root/scripts/check-deps.py" "$root"
/usr/bin/python3 "$root/scripts/check-shared-folders.py" "$root"

build="${VELL_TEST_BUILD_DIR:-$root/build/test}"
jobs="${VELL_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
  -DVELL_SANITIZE=ON -DVELL_WERROR=ON -DVELL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
/usr/bin/python3 "$root/scripts/check-shared-folders.py" --built "$build" "$root"
/usr/bin/python3 "$root/scripts/check-thread-safety.py" --jobs "$jobs" "$build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
# The tests write only below their own temporary folders: anything they made or changed
# in the home or the system folders the program knows fails the run, by name.
outside=$(mktemp)
trap 'rm -f "$outside"' EXIT
/usr/bin/python3 "$root/scripts/check-outside-writes.py" snapshot "$outside"
status=0
ctest --output-on-failure -j "$jobs" --timeout 300 "$@" || status=$?
/usr/bin/python3 "$root/scripts/check-outside-writes.py" compare "$outside" || status=1
exit "$status"
