// The baseline: the raw framed exchange between this process and the raw
// server children (one reading each message whole, one reading prefix and
// body), with the byte sizes of the component's get call. As in the
// component's benchmarks, every loop is left only through its own end (its
// start and end are barriers of all threads of a run).

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>

#include "RawExchange.h"
#include "Suite.h"

namespace vpbc::bench {
namespace {

std::unique_ptr<RawClient> RawConnect(benchmark::State& state, const std::string& path, RawReads reads) {
  try {
    return std::make_unique<RawClient>(path, reads);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return nullptr;
  }
}

void Call(benchmark::State& state, RawClient* client) {
  if (client == nullptr || !client->Call()) state.SkipWithError("the raw server is gone");
}

}  // namespace

void RegisterRawBenchmarks(const std::string& rawSocket, const std::string& rawTwoReadsSocket) {
  // Also the calls per second with one connection per thread; the server
  // serves each connection on its own thread.
  const auto roundTrip = [](const std::string& path, RawReads reads) {
    return [path, reads](benchmark::State& state) {
      const auto client = RawConnect(state, path, reads);
      for (auto _ : state) Call(state, client.get());
      state.SetItemsProcessed(state.iterations());
    };
  };
  benchmark::RegisterBenchmark("raw/round_trip", roundTrip(rawSocket, RawReads::kOne))->UseRealTime();
  // Both ends read each message as its prefix, then its body.
  benchmark::RegisterBenchmark("raw/round_trip_two_reads", roundTrip(rawTwoReadsSocket, RawReads::kTwo))
      ->UseRealTime();

  // A new connection per call: connect, the server's accept and its thread
  // for the connection, one exchange, close.
  benchmark::RegisterBenchmark("raw/connect", [rawSocket](benchmark::State& state) {
    for (auto _ : state) Call(state, RawConnect(state, rawSocket, RawReads::kOne).get());
    state.SetItemsProcessed(state.iterations());
  })->UseRealTime();

  benchmark::RegisterBenchmark("raw/connections", roundTrip(rawSocket, RawReads::kOne))
      ->Threads(1)
      ->Threads(4)
      ->Threads(16)
      ->UseRealTime();
}

}  // namespace vpbc::bench
