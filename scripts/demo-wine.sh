#!/usr/bin/env bash
# The demo on Windows, under wine: builds the windows-i686 preset's demo
# programs if needed, starts the server, runs client processes against it over
# the named pipe transport, prints what they read, stops the server. Exits
# non-zero when a client could not read the counter or the server did not
# withdraw cleanly.
#
# The Windows server has no SIGTERM: it stops on the end of its standard
# input, which this script holds open on a fifo and closes to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-windows-i686}
jobs=$(nproc 2>/dev/null || echo 2)

if [[ ! -f "$build_dir/build.ninja" && ! -f "$build_dir/Makefile" ]]; then
  if [[ "$build_dir" == build-windows-i686 ]]; then
    cmake --preset windows-i686 >/dev/null
  else
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
cmake --build "$build_dir" --target vpbc_demo_server vpbc_demo_client -j "$jobs" >/dev/null
bin="$build_dir/bin"
for program in vpbc_demo_server vpbc_demo_client; do
  [[ -f "$bin/$program.exe" ]] || { echo "demo-wine: $bin/$program.exe was not built" >&2; exit 1; }
done

# A private wine prefix and its running wine server, stopped on exit; a
# prefix the caller set up (WINEPREFIX) is the caller's to stop.
callers_prefix=${WINEPREFIX:+1}
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/vpbc-demo-wine.XXXXXX")
# A location of this run alone (it only scopes the pipe names; nothing is
# made there), so the demo never meets another instance in a shared prefix.
export WIREX_RUNTIME_DIR="C:\\vpbc-demo\\$(basename "$work")"
server_log="$work/server.log"
mkfifo "$work/stdin"
server_pid=
cleanup() {
  exec 5>&- 2>/dev/null || true
  if [[ -n "$server_pid" ]]; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  if [[ -z "$callers_prefix" ]]; then wine_env_stop; fi
}
trap cleanup EXIT

wine "$bin/vpbc_demo_server.exe" <"$work/stdin" >"$server_log" 2>&1 &
server_pid=$!
exec 5>"$work/stdin"  # the server's input, open until the server is to stop

# Wait until the server says it is published (wine starts a program slowly).
published=0
for _ in $(seq 1 600); do
  if grep -q "publishing" "$server_log"; then
    published=1
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ((!published)); then
  cat "$server_log" >&2
  echo "demo-wine: server did not start" >&2
  exit 1
fi

echo "== server (wine process $server_pid) publishes the service in $WIREX_RUNTIME_DIR =="
status=0
for i in 1 2 3; do
  echo "== client process $i =="
  wine "$bin/vpbc_demo_client.exe" </dev/null || status=$?
done

# End of input: the server withdraws and exits 0.
exec 5>&-
server_status=0
wait "$server_pid" || server_status=$?
server_pid=
echo "== server log =="
tr -d '\r' <"$server_log"
if ((server_status != 0)); then
  echo "demo-wine: server ended with status $server_status" >&2
  status=$server_status
fi
grep -q "withdrawn" "$server_log" || { echo "demo-wine: server did not withdraw" >&2; status=1; }
exit "$status"
