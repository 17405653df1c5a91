#!/usr/bin/env bash
# Configures, builds and runs the whole test suite with CTest: unit,
# end-to-end, crash-point and soak tests, with the demo, tool and peer
# programs the tests start.
#
#   scripts/test.sh                               native (RelWithDebInfo), in build/
#   BUILD_TYPE=Release BUILD_DIR=build-release scripts/test.sh
#                                                 native Release, in build-release/ (as CI runs it)
#   scripts/test.sh --sanitize address,undefined  native under ASan+UBSan (Debug), in build-asan/
#   scripts/test.sh --sanitize thread             native under ThreadSanitizer, in build-tsan/
#   scripts/test.sh --target linux-i686           32-bit Linux (-m32), in build-linux-i686/
#   scripts/test.sh --target windows-i686         32-bit Windows DLLs (mingw-w64), tests under wine,
#                                                 in build-windows-i686/
#
# Environment: BUILD_DIR and BUILD_TYPE (native builds only), CMAKE_ARGS (more
# configure arguments), CTEST_ARGS (more ctest arguments, e.g. "-R EndToEnd"),
# JOBS (build and test parallelism, default: the number of CPUs).
# Each test's time limit is set once, in tests/CMakeLists.txt.
#
# A sanitizer's report fails the run: every process stops at its first report
# (the children the tests start inherit the options), and its test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--sanitize address,undefined|thread] [--target native|linux-i686|windows-i686]" >&2
  exit 64
}

sanitize=""
target=native
while (($#)); do
  case "$1" in
    --sanitize) (($# >= 2)) || usage; sanitize=$2; shift 2 ;;
    --target) (($# >= 2)) || usage; target=$2; shift 2 ;;
    *) usage ;;
  esac
done

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# shellcheck disable=SC2206
cmake_args=(${CMAKE_ARGS:-})
# shellcheck disable=SC2206
ctest_args=(${CTEST_ARGS:-})

case "$target" in
  native)
    build_type=${BUILD_TYPE:-RelWithDebInfo}
    case "$sanitize" in
      "") build_dir=${BUILD_DIR:-build} ;;
      *thread*)
        build_dir=${BUILD_DIR:-build-tsan}
        export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:exitcode=66}
        # A soak under the sanitizer runs many times slower: keep it short.
        export SOAK_SECONDS=${SOAK_SECONDS:-10}
        ;;
      *)
        build_dir=${BUILD_DIR:-build-asan}
        build_type=${BUILD_TYPE:-Debug}
        export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
        export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
        ;;
    esac
    generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="$build_type" \
      -DVPBC_SANITIZE="$sanitize" -DVPBC_BUILD_TESTS=ON -DVPBC_BUILD_DEMO=ON "${cmake_args[@]}"
    cmake --build "$build_dir" -j "$jobs"
    ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
    ;;
  linux-i686 | windows-i686)
    [[ -z "$sanitize" ]] || { echo "$0: --sanitize is for the native target" >&2; exit 64; }
    cmake --preset "$target" "${cmake_args[@]}"
    cmake --build --preset "$target" -j "$jobs"
    if [[ "$target" == windows-i686 ]]; then
      # In a subshell, so that the wine server is stopped and its prefix
      # removed when the tests end, whatever their result.
      (
        source scripts/wine-env.sh
        ctest --preset "$target" -j "$jobs" "${ctest_args[@]}"
      )
    else
      ctest --preset "$target" -j "$jobs" "${ctest_args[@]}"
    fi
    ;;
  *) usage ;;
esac
