#!/usr/bin/env bash
# Counts the user-mode instructions of one call on each side, with callgrind:
# the raw baseline exchange (read whole; read as prefix and body), get
# (counter kept), GetCount and Connect (with handshake and drop), each as the
# difference of two runs of 2000 and 4000 calls (100 and 200 connects), so
# start-up and teardown cancel out. Then the functions that cost most in a
# get, on each side, counted the same way. Also the system calls per call,
# counted with strace. Needs valgrind and
# strace; builds like scripts/bench.sh into build-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DVPBC_BUILD_BENCH=ON \
  -DVPBC_BUILD_TESTS=OFF -DVPBC_BUILD_DEMO=OFF -DVPBC_SANITIZE= >/dev/null
cmake --build "$build_dir" --target vpbc_bench vpbc_bench_server -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
bench=$build_dir/bench/vpbc_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/vpbc-profile.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs `kind` with `calls` calls under callgrind; prints "client server"
# instruction totals (the server is the child that is not vpbc_bench itself).
profile() {
  local kind=$1 calls=$2 out=$work/$1.$2
  mkdir -p "$out"
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$out/cg.%p" \
    "$bench" --profile="$kind" --profile-calls="$calls" >/dev/null 2>&1
  local client=0 server=0 file total
  for file in "$out"/cg.*; do
    total=$(awk '/^(summary|totals):/ {print $2; exit}' "$file")
    if grep -q '^cmd: .*vpbc_bench_server' "$file"; then server=$((server + total)); else client=$((client + total)); fi
  done
  echo "$client $server"
}

echo "user-mode instructions per call (callgrind; difference of 4000 and 2000 calls, 200 and 100 connects)"
printf '%-14s %10s %10s\n' "call" "client" "server"
# Connect starts a server thread each time: fewer of them.
calls_of() { if [[ $1 == connect ]]; then echo 100; else echo 2000; fi; }
for kind in raw raw-two-reads get GetCount connect; do
  n=$(calls_of "$kind")
  read -r c1 s1 < <(profile "$kind" "$n")
  read -r c2 s2 < <(profile "$kind" $((2 * n)))
  printf '%-14s %10d %10d\n' "$kind" $(((c2 - c1) / n)) $(((s2 - s1) / n))
done

# Self cost of each function in one run: "instructions<TAB>function".
functions() {
  callgrind_annotate --threshold=100 "$1" 2>/dev/null | sed -n '/file:function/,$p' | tail -n +3 |
    sed -E 's/^ *([0-9,]+) \([^)]*\) +/\1\t/; s/ \[[^]]*\]$//' | tr -d ',' | awk -F'\t' 'NF == 2'
}
side_file() {
  local dir=$1 side=$2 file
  for file in "$dir"/cg.*; do
    if grep -q '^cmd: .*vpbc_bench_server' "$file"; then [[ $side == server ]] && echo "$file"; else [[ $side == client ]] && echo "$file"; fi
  done
}

echo
echo "instructions per get of the functions that cost most in it, on each side"
for side in client server; do
  echo "== $side"
  join -t $'\t' -1 2 -2 2 <(functions "$(side_file "$work/get.2000" $side)" | sort -t $'\t' -k2,2) \
    <(functions "$(side_file "$work/get.4000" $side)" | sort -t $'\t' -k2,2) |
    awk -F'\t' '{d = ($3 - $2) / 2000; if (d >= 20) printf "%6d  %s\n", d, $1}' | sort -rn | head -16 |
    sed -E 's/\((std|brix)::[^)]*\)//g' | cut -c1-140
done

if command -v strace >/dev/null 2>&1; then
  echo
  echo "system calls per call, both processes (strace -f -c; difference of 4000 and 2000 calls, 200 and 100 connects;"
  echo "in brackets those of them that failed, e.g. a read that found nothing yet)"
  # strace -c's columns: % time, seconds, usecs/call, calls, [errors], syscall:
  # the errors column is empty for a call that never failed, so the count is
  # the fourth field, never the one before the name.
  counts() {
    awk '$NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $4 ~ /^[0-9]+$/ && (NF == 5 || NF == 6) {
           print $NF, $4, (NF == 6 ? $5 : 0) }' "$1" | sort
  }
  for kind in raw raw-two-reads get GetCount connect; do
    n=$(calls_of "$kind")
    for calls in "$n" $((2 * n)); do
      strace -f -c -o "$work/strace.$kind.$calls" "$bench" --profile="$kind" --profile-calls="$calls" >/dev/null 2>&1
    done
    printf '%-14s' "$kind"
    join <(counts "$work/strace.$kind.$n") <(counts "$work/strace.$kind.$((2 * n))") |
      awk -v n="$n" '{d = ($4 - $2) / n; e = ($5 - $3) / n
            if (d >= 0.05) { printf "  %s %.2f", $1, d; if (e >= 0.05) printf " (%.2f)", e } }'
    echo
  done
fi
