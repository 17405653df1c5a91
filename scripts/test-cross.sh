#!/usr/bin/env bash
# Configures, builds and runs the test suite of the cross targets.
#   scripts/test-cross.sh linux-i686      32-bit Linux (-m32), in build-linux-i686/
#   scripts/test-cross.sh windows-i686    32-bit Windows DLLs (mingw-w64), tests under wine,
#                                         in build-windows-i686/
#   scripts/test-cross.sh [all]           both
#   scripts/test-cross.sh windows-i686 --compile-only
#                                         compile every source and link what links
#                                         without the Windows transport; no tests
# Fails on any failed step or test. CTEST_ARGS are passed on to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

run_preset() {
  local preset=$1
  echo "== $preset: configure, build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
}

linux_i686() {
  run_preset linux-i686
  echo "== linux-i686: tests"
  ctest --preset linux-i686 -j "$jobs" --timeout 300 ${CTEST_ARGS:-}
}

# Every object file of the build, and every library and program that links
# without the Windows transport: what the Windows build can make before that
# transport exists. Fails when a source does not compile; a failed link only
# is listed. (Some objects wait for programs that tests start, so the build
# goes on past failures.)
windows_i686_compile_only() {
  echo "== windows-i686: configure, compile only"
  cmake --preset windows-i686
  local log=build-windows-i686/compile-only.log objects
  objects=$(ninja -C build-windows-i686 -t targets all | sed -n 's/\.obj: CXX_COMPILER.*/.obj/p')
  ninja -C build-windows-i686 -k 0 -j "$jobs" $objects qel >"$log" 2>&1 || true
  # Objects whose build waits for a program that did not link: compiled by
  # their own command, without that wait.
  local object
  for object in $objects; do
    [[ -e build-windows-i686/$object ]] && continue
    echo "compiling $object by itself" >>"$log"
    (cd build-windows-i686 && eval "$(ninja -t commands -s "$object")") >>"$log" 2>&1 ||
      echo "FAILED: $object" >>"$log"
  done
  local failed_objects failed_links
  failed_objects=$(grep -E '^FAILED: .*\.obj' "$log" || true)
  failed_links=$(grep -E '^FAILED: ' "$log" | grep -vE '\.obj' || true)
  if [[ -n "$failed_objects" ]]; then
    cat "$log"
    echo "windows-i686: sources that do not compile:" >&2
    echo "$failed_objects" >&2
    return 1
  fi
  local built
  built=$(ninja -C build-windows-i686 -t targets all | sed -n 's/^\(bin\/[^:]*\.\(dll\|exe\)\): .*/\1/p' |
    while read -r f; do if [[ -e build-windows-i686/$f ]]; then echo "$f"; fi; done)
  echo "windows-i686: all $(echo $objects | wc -w) sources compile; linked: $(echo $built)"
  [[ -z "$failed_links" ]] || echo "windows-i686: not linked yet: ${failed_links//FAILED: /}"
  # Reached only while a link still fails; compile-only makes no promise beyond this.
  echo "windows-i686: compile only, no tests run"
}

windows_i686() {
  if [[ "${1:-}" == --compile-only ]]; then
    windows_i686_compile_only
    return
  fi
  run_preset windows-i686
  echo "== windows-i686: tests under wine"
  # In a subshell, so that the wine server is stopped and its prefix removed
  # when the tests end, whatever their result. Wine starts a program far
  # slower than Linux does: hence the generous time limit.
  (
    source scripts/wine-env.sh
    ctest --preset windows-i686 -j "$jobs" --timeout 900 ${CTEST_ARGS:-}
  )
}

target=${1:-all}
case "$target" in
  linux-i686) linux_i686 ;;
  windows-i686) windows_i686 "${2:-}" ;;
  all) linux_i686; windows_i686 ;;
  *) echo "usage: $0 [linux-i686|windows-i686|all]" >&2; exit 64 ;;
esac
