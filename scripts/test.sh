#!/usr/bin/env bash
# Configures, builds and runs the whole test suite.
#   scripts/test.sh                       default build in build/
#   BUILD_DIR=build-asan SANITIZE=address,undefined scripts/test.sh
#   BUILD_DIR=build-tsan SANITIZE=thread scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DVPBC_SANITIZE="${SANITIZE:-}" ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300 ${CTEST_ARGS:-}
