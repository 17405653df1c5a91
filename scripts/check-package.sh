#!/usr/bin/env bash
# Makes the package of a build, unpacks it in a scratch folder and uses it as
# a project outside this tree would: tests/consumer is configured with
# find_package against the unpacked folder, built and run (on Linux once more
# from the package's pkg-config files alone), and so is the
# packaged vpbc. Nothing points the programs at the libraries: on Linux they
# find each other by their RUNPATH (no LD_LIBRARY_PATH), on Windows the
# consumer ships the package's DLLs beside its program.
#   scripts/check-package.sh linux      TGZ of build/ (a native build made before)
#   scripts/check-package.sh windows    ZIP of build-windows-i686/, run under wine
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
target=${1:-linux}

fail() { echo "check-package: $*" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vpbc-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

unpack() {  # build folder, generator -> the unpacked package's root
  local build=$source_dir/$1 generator=$2 archive
  (cd "$build" && cpack -G "$generator" >/dev/null)
  archive=$(ls -t "$build"/vexoprinterbillingcounter-*."$( [[ $generator == TGZ ]] && echo tar.gz || echo zip )" | head -1)
  (cd "$scratch" && cmake -E tar xf "$archive")
  echo "== $(basename "$archive")" >&2
  ls -d "$scratch"/vexoprinterbillingcounter-*/
}

common_checks() {  # package root
  local root=$1
  [[ -e "$root/include/brix/iface/vexoprinterbillingcounter/IServer.h" ]] || fail "no public headers"
  [[ -e "$root/include/brix/corekit/wirex/ConnectionLostError.h" ]] || fail "no error headers"
  [[ ! -e "$root/include/kovo/qel/CaptureSink.h" ]] || fail "test support (CaptureSink.h) is installed"
  [[ -e "$root/lib/cmake/vexoprinterbillingcounter/vexoprinterbillingcounterConfig.cmake" ]] || fail "no CMake package"
  grep -q 'INTERFACE_COMPILE_FEATURES "cxx_std_17"' \
    "$root/lib/cmake/vexoprinterbillingcounter/vexoprinterbillingcounterTargets.cmake" ||
    fail "the exported targets do not require C++17"
}

linux() {
  local root
  root=$(unpack build TGZ)
  common_checks "$root"
  local lib
  for lib in qel wirex vexo vexoprinterbillingcounter; do
    [[ -e "$root/lib/lib$lib.so.18" ]] || fail "lib$lib.so.18 missing"
    readelf -d "$root/lib/lib$lib.so.18" | grep -q 'Library soname: \[lib'"$lib"'.so.18\]' || fail "lib$lib: SONAME"
    readelf -d "$root/lib/lib$lib.so.18" | grep -q 'Library runpath: \[\$ORIGIN\]' || fail "lib$lib: RUNPATH"
  done
  readelf -d "$root/bin/vpbc" | grep -q 'Library runpath: \[\$ORIGIN/../lib\]' || fail "vpbc: RUNPATH"
  # Stripped binaries, their debug information beside them and linked.
  for file in lib/libqel.so.18.0.0 lib/libwirex.so.18.0.0 lib/libvexo.so.18.0.0 \
              lib/libvexoprinterbillingcounter.so.18.0.0 bin/vpbc; do
    ! readelf -S "$root/$file" | grep -q '\.debug_info' || fail "$file keeps its debug information"
    readelf -S "$root/$file" | grep -q '\.gnu_debuglink' || fail "$file has no link to its debug file"
     readelf -S "$root/$file.debug" 2>/dev/null | grep -q '\.debug_info' || fail "$file.debug has no debug information"
  done
  cmake -S tests/consumer -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root" >/dev/null
  cmake --build "$scratch/consumer" >/dev/null
  mkdir -m 0700 "$scratch/run"
  env -u LD_LIBRARY_PATH -u WIREX_TRANSPORT WIREX_RUNTIME_DIR="$scratch/run" "$scratch/consumer/consumer"
  local status=0
  env -u LD_LIBRARY_PATH -u WIREX_TRANSPORT WIREX_RUNTIME_DIR="$scratch/run" "$root/bin/vpbc" status || status=$?
  # 3: not running, as LSB has a status action say it.
  [[ $status == 3 ]] || fail "packaged vpbc status: exit $status, expected 3 (no server: down)"
  # The same consumer built without CMake, from the package's pkg-config
  # files alone (the run path is this build's choice, as a user's would be).
  local pc_flags
  pc_flags=$(PKG_CONFIG_PATH="$root/lib/pkgconfig" pkg-config --cflags --libs vexoprinterbillingcounter) ||
    fail "pkg-config does not know the package"
  # shellcheck disable=SC2086
  ${CXX:-c++} tests/consumer/main.cpp $pc_flags -Wl,-rpath,"$root/lib" -o "$scratch/consumer-pc" ||
    fail "the consumer does not build from pkg-config's flags"
  env -u LD_LIBRARY_PATH -u WIREX_TRANSPORT WIREX_RUNTIME_DIR="$scratch/run" "$scratch/consumer-pc" >/dev/null ||
    fail "the consumer built through pkg-config fails"
  echo "check-package: linux package loads and works"
}

windows() {
  local root
  root=$(unpack build-windows-i686 ZIP)
  common_checks "$root"
  local file
  for file in bin/qel.dll bin/wirex.dll bin/vexo.dll bin/vexoprinterbillingcounter.dll bin/vpbc.exe \
              bin/qel.dll.debug bin/wirex.dll.debug bin/vexo.dll.debug bin/vexoprinterbillingcounter.dll.debug \
              lib/pkgconfig/vexoprinterbillingcounter.pc \
              bin/libstdc++-6.dll bin/libgcc_s_dw2-1.dll bin/libwinpthread-1.dll \
              lib/libqel.dll.a lib/libwirex.dll.a lib/libvexo.dll.a lib/libvexoprinterbillingcounter.dll.a; do
    [[ -e "$root/$file" ]] || fail "$file missing"
  done
  # The toolchain file keeps find_package inside the mingw sysroot; the
  # package is named by its folder instead.
  cmake -S tests/consumer -B "$scratch/consumer" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw-i686.cmake" \
    -Dvexoprinterbillingcounter_DIR="$root/lib/cmake/vexoprinterbillingcounter" >/dev/null
  cmake --build "$scratch/consumer" >/dev/null
  (
    source scripts/wine-env.sh
    unset WIREX_RUNTIME_DIR WIREX_TRANSPORT
    bash cmake/wine-run.sh "$scratch/consumer/consumer.exe"
    status=0
    bash cmake/wine-run.sh "$root/bin/vpbc.exe" status || status=$?
    [[ $status == 3 ]] || fail "packaged vpbc.exe status: exit $status, expected 3 (no server: down)"
  )
  echo "check-package: windows package loads and works under wine"
}

case "$target" in
  linux) linux ;;
  windows) windows ;;
  *) echo "usage: $0 linux|windows" >&2; exit 64 ;;
esac
