#!/usr/bin/env bash
# Builds the benchmarks in Release into build-bench and runs the suite: the
# raw Unix-socket baseline and the component's calls across processes, in the
# same run, then a table of every figure with its ratio to the baseline and
# the target it is held to. The figures also go to build-bench/bench.json.
# Then the call path inside one process (no transport): CPU time and heap
# allocations per call, which the cross-process figures contain.
# Arguments go to the suite's program, e.g. --benchmark_filter=raw or
# --memory-objects=0 (skips the memory measurement).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DVPBC_BUILD_BENCH=ON \
  -DVPBC_BUILD_TESTS=OFF -DVPBC_BUILD_DEMO=OFF -DVPBC_SANITIZE= >/dev/null
cmake --build "$build_dir" --target vpbc_bench vpbc_bench_server vpbc_bench_callpath -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
# Seven short repetitions in random order, so that baseline and ours share the
# machine's drifts; the table takes the best of each (and shows the medians).
"$build_dir/bench/vpbc_bench" --benchmark_repetitions=7 --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true \
  --benchmark_out="$build_dir/bench.json" --benchmark_out_format=json \
  --benchmark_color=false "$@"
echo
echo "== the call path in one process, without a transport"
"$build_dir/bench/vpbc_bench_callpath" --benchmark_color=false
