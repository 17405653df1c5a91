#!/usr/bin/env bash
# Builds the demo programs, starts the server process, runs client processes
# against it over the real transport, prints what they read, stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target vpbc_demo_server vpbc_demo_client vpbc -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

# A private runtime folder, so the demo never meets another instance.
export WIREX_RUNTIME_DIR
WIREX_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vpbc-demo.XXXXXX")
server_log="$WIREX_RUNTIME_DIR/server.log"
"$build_dir/demo/vpbc_demo_server" --ready-fd 3 3>"$WIREX_RUNTIME_DIR/ready" >"$server_log" 2>&1 &
server_pid=$!
cleanup() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$WIREX_RUNTIME_DIR"
}
trap cleanup EXIT

# Wait until the server says it is published (it writes a line to fd 3).
for _ in $(seq 1 100); do
  [[ -s "$WIREX_RUNTIME_DIR/ready" ]] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$server_log"; echo "demo: server did not start" >&2; exit 1; }
  sleep 0.05
done

echo "== server process $server_pid publishes the service =="
status=0
for i in 1 2 3; do
  echo "== client process $i =="
  "$build_dir/demo/vpbc_demo_client" || status=$?
done
kill -TERM "$server_pid"
wait "$server_pid" || status=$?
echo "== server log =="
cat "$server_log"
exit "$status"
