// The component's call path without a transport: server and client in this
// process (WIREX_TRANSPORT=inprocess; the request is dispatched on the
// calling thread), so each figure is the CPU cost that the library and the
// runtime add to every call, with the heap allocations it makes.
// scripts/bench.sh runs it after the suite.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc::bench {
// Heap allocations made by the process so far (Allocations.cpp).
std::uint64_t AllocationCount();
}  // namespace vpbc::bench

namespace {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;

class Counter final : public ICounterServer {
 public:
  std::int64_t GetCount() override { return ++count_; }

 private:
  std::int64_t count_ = 0;
};

class LocalServer final : public IServer {
 public:
  std::shared_ptr<ICounterServer> get() override { return counter_; }
  static void Publish(std::shared_ptr<IServer> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::shared_ptr<ICounterServer> counter_ = std::make_shared<Counter>();
};

void CountAllocations(benchmark::State& state, std::uint64_t before) {
  const std::uint64_t made = vpbc::bench::AllocationCount() - before;
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(made) / state.iterations());
}

void GetCounterKept(benchmark::State& state) {
  const auto server = IServer::Connect();
  const auto kept = server->get();
  const std::uint64_t before = vpbc::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(server->get().get());
  CountAllocations(state, before);
}
BENCHMARK(GetCounterKept)->Name("inprocess/get/counter_kept");

void GetCounterDropped(benchmark::State& state) {
  const auto server = IServer::Connect();
  const std::uint64_t before = vpbc::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(server->get().get());
  CountAllocations(state, before);
}
BENCHMARK(GetCounterDropped)->Name("inprocess/get/counter_dropped");

void GetCount(benchmark::State& state) {
  const auto server = IServer::Connect();
  const auto counter = server->get();
  const std::uint64_t before = vpbc::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(counter->GetCount());
  CountAllocations(state, before);
}
BENCHMARK(GetCount)->Name("inprocess/counter/GetCount");

void ConnectAndDrop(benchmark::State& state) {
  const std::uint64_t before = vpbc::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(IServer::Connect().get());
  CountAllocations(state, before);
}
BENCHMARK(ConnectAndDrop)->Name("inprocess/connect/handshake_and_drop");

}  // namespace

int main(int argc, char** argv) {
  ::setenv("WIREX_TRANSPORT", "inprocess", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  LocalServer::Publish(std::make_shared<LocalServer>());
  benchmark::RunSpecifiedBenchmarks();
  LocalServer::Withdraw();
  benchmark::Shutdown();
  return 0;
}
