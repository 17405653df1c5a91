// The baseline: the raw framed exchange between this process and the raw
// server child, with the byte sizes of the component's get call. As in the
// component's benchmarks, every loop is left only through its own end (its
// start and end are barriers of all threads of a run).

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>

#include "RawExchange.h"
#include "Suite.h"

namespace vpbc::bench {
namespace {

std::unique_ptr<RawClient> RawConnect(benchmark::State& state, const std::string& path) {
  try {
    return std::make_unique<RawClient>(path);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return nullptr;
  }
}

void Call(benchmark::State& state, RawClient* client) {
  if (client == nullptr || !client->Call()) state.SkipWithError("the raw server is gone");
}

}  // namespace

void RegisterRawBenchmarks(const std::string& rawSocket) {
  // Also the calls per second with one connection per thread; the server
  // serves each connection on its own thread.
  const auto roundTrip = [rawSocket](benchmark::State& state) {
    const auto client = RawConnect(state, rawSocket);
    for (auto _ : state) Call(state, client.get());
    state.SetItemsProcessed(state.iterations());
  };
  benchmark::RegisterBenchmark("raw/round_trip", roundTrip)->UseRealTime();

  // A new connection per call: connect, the server's accept and its thread
  // for the connection, one exchange, close.
  benchmark::RegisterBenchmark("raw/connect", [rawSocket](benchmark::State& state) {
    for (auto _ : state) Call(state, RawConnect(state, rawSocket).get());
    state.SetItemsProcessed(state.iterations());
  })->UseRealTime();

  benchmark::RegisterBenchmark("raw/connections", roundTrip)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
}

}  // namespace vpbc::bench
