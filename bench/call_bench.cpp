// The component's calls across processes: this process is the client, the
// bench server child publishes the IServer over the runtime's Unix socket.
//
// Every benchmark always enters its loop and leaves it only through the
// loop's own end: the start and end of the loop are barriers of all threads
// of a run, so a thread that skipped either would hang the others. A failure
// (an exception or an empty result) skips the benchmark with its text, which
// ends the loop at its next check.

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>

#include "Suite.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc::bench {
namespace {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;

// Runs `step`; an exception or a false result skips the benchmark.
template <typename Step>
bool Try(benchmark::State& state, const char* what, Step step) {
  try {
    if (step()) return true;
    state.SkipWithError(what);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  return false;
}

std::shared_ptr<IServer> Connect(benchmark::State& state) {
  std::shared_ptr<IServer> server;
  Try(state, "Connect returned no server", [&] { return (server = IServer::Connect()) != nullptr; });
  return server;
}

std::shared_ptr<ICounterServer> GetCounter(benchmark::State& state, const std::shared_ptr<IServer>& server) {
  std::shared_ptr<ICounterServer> counter;
  if (server) Try(state, "get returned no counter", [&] { return (counter = server->get()) != nullptr; });
  return counter;
}

// One get whose result is dropped at once.
bool Get(benchmark::State& state, IServer& server) {
  return Try(state, "get returned no counter", [&] { return server.get() != nullptr; });
}

// The get round trip on a connection of each thread's own, while the thread
// keeps a counter alive, so that each reply finds the live proxy and no
// release follows.
void GetOnOwnConnection(benchmark::State& state) {
  const auto server = Connect(state);
  const auto kept = GetCounter(state, server);
  for (auto _ : state) Get(state, *server);
  state.SetItemsProcessed(state.iterations());
}

// One connection and one kept counter shared by every thread of a run. Thread
// 0 sets them before its loop and drops them after it; the other threads take
// their copy inside the loop, between the barriers, so no thread reads them
// while thread 0 writes.
struct SharedConnection {
  std::shared_ptr<IServer> server;
  std::shared_ptr<ICounterServer> kept;
};
SharedConnection shared;

void GetOnSharedConnection(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared.server = Connect(state);
    shared.kept = GetCounter(state, shared.server);
  }
  std::shared_ptr<IServer> server;
  for (auto _ : state) {
    if (!server) server = shared.server;
    if (!server || !shared.kept) {
      state.SkipWithError("no shared connection");
      continue;
    }
    Get(state, *server);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) shared = SharedConnection{};
}

}  // namespace

void RegisterCallBenchmarks() {
  benchmark::RegisterBenchmark("get/counter_kept", GetOnOwnConnection)->UseRealTime();

  // Each get makes a new proxy for the counter, so dropping the result sends
  // its release: two exchanges per iteration.
  benchmark::RegisterBenchmark("get/counter_dropped", [](benchmark::State& state) {
    const auto server = Connect(state);
    for (auto _ : state) Get(state, *server);
    state.SetItemsProcessed(state.iterations());
  })->UseRealTime();

  benchmark::RegisterBenchmark("counter/GetCount", [](benchmark::State& state) {
    const auto server = Connect(state);
    const auto counter = GetCounter(state, server);
    for (auto _ : state) {
      Try(state, "GetCount failed", [&] {
        benchmark::DoNotOptimize(counter->GetCount());
        return true;
      });
    }
    state.SetItemsProcessed(state.iterations());
  })->UseRealTime();

  // A new connection per iteration: socket connect, the runtime's hello, the
  // handshake, then the drop of the proxy with its release and the close.
  benchmark::RegisterBenchmark("connect/handshake_and_drop", [](benchmark::State& state) {
    for (auto _ : state) Connect(state);
    state.SetItemsProcessed(state.iterations());
  })->UseRealTime();

  benchmark::RegisterBenchmark("get/own_connection", GetOnOwnConnection)
      ->Threads(1)
      ->Threads(4)
      ->Threads(16)
      ->UseRealTime();
  benchmark::RegisterBenchmark("get/shared_connection", GetOnSharedConnection)
      ->Threads(1)
      ->Threads(2)
      ->Threads(8)
      ->Threads(16)
      ->UseRealTime();
}

}  // namespace vpbc::bench
