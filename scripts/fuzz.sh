#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz and runs each of them, side by
# side, for FUZZ_SECONDS (default 60) on a scratch copy of its seed corpus
# (fuzz/corpus/<target>; the repository's corpus is never written to).
# Fails on any crash, leak, sanitizer report, timeout or out-of-memory, and
# prints the executions of every target.
#   scripts/fuzz.sh                          all targets, 60 s each
#   FUZZ_SECONDS=600 scripts/fuzz.sh         longer
#   FUZZ_TARGETS="fuzz_frame" scripts/fuzz.sh
#   FUZZ_KEEP=1 scripts/fuzz.sh              keep the scratch folder
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc 2>/dev/null || echo 2)

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
CC=${FUZZ_CC:-clang} CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$build_dir" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVPBC_BUILD_FUZZ=ON -DVPBC_BUILD_TESTS=OFF -DVPBC_BUILD_DEMO=OFF \
  -DVPBC_SANITIZE=address,undefined >/dev/null
targets=${FUZZ_TARGETS:-$(cd fuzz && ls -d corpus/*/ | xargs -n1 basename)}
# shellcheck disable=SC2086
cmake --build "$build_dir" -j "$jobs" --target $targets

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vpbc-fuzz.XXXXXX")
if [[ -z ${FUZZ_KEEP:-} ]]; then trap 'rm -rf "$scratch"' EXIT; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

declare -A pids
for target in $targets; do
  mkdir -p "$scratch/$target/corpus" "$scratch/$target/artifacts"
  cp -r "fuzz/corpus/$target/." "$scratch/$target/corpus/"
  ( cd "$scratch/$target" &&
    exec "$root/$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$scratch/$target/artifacts/" corpus \
      >"$scratch/$target/log" 2>&1 ) &
  pids[$target]=$!
done

failed=0
echo "target                 status   executions   exec/s   corpus"
for target in $targets; do
  status=0
  wait "${pids[$target]}" || status=$?
  log="$scratch/$target/log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  units=$(find "$scratch/$target/corpus" -type f | wc -l)
  artifacts=$(find "$scratch/$target/artifacts" -type f | wc -l)
  verdict=ok
  if ((status != 0 || artifacts != 0)) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz check failed' "$log"; then
    verdict=FAILED
    failed=1
  fi
  printf '%-22s %-8s %-12s %-8s %s\n' "$target" "$verdict" "${runs:-?}" "${rate:-?}" "$units"
  if [[ $verdict == FAILED ]]; then
    echo "---- $target (exit $status), last lines of its log:"
    tail -40 "$log"
    for a in "$scratch/$target/artifacts"/*; do
      [[ -e $a ]] || continue
      mkdir -p "$root/$build_dir/artifacts"
      cp "$a" "$root/$build_dir/artifacts/"
      echo "---- reproducer kept: $build_dir/artifacts/$(basename "$a")  (run: $build_dir/fuzz/$target <file>)"
    done
  fi
done
exit $failed
