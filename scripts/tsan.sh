#!/usr/bin/env bash
# Builds the whole suite (unit, end-to-end, crash-point and soak tests, with
# the demo and test peer programs they start) under ThreadSanitizer in
# build-tsan and runs it with CTest. Any data race, lock-order inversion or
# other report of the sanitizer fails the run: the process that sees it stops
# at once (halt_on_error), and the test that started it fails.
#   scripts/tsan.sh
#   TSAN_BUILD_DIR=build-tsan-clang CC=clang CXX=clang++ scripts/tsan.sh
#   CTEST_ARGS="-R EndToEnd" scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TSAN_BUILD_DIR:-build-tsan}
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVPBC_SANITIZE=thread \
  -DVPBC_BUILD_TESTS=ON -DVPBC_BUILD_DEMO=ON >/dev/null
cmake --build "$build_dir" -j "$jobs"

# Children started by the tests inherit these options, so a race in a server
# or client process fails its test as well.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:exitcode=66}
# A soak under the sanitizer runs many times slower: keep its length modest.
export SOAK_SECONDS=${SOAK_SECONDS:-10}
# shellcheck disable=SC2086
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 ${CTEST_ARGS:-}
