// The memory of live stubs and proxies: N gets on one connection to a server
// that hands out a distinct counter per get leave N counter stubs in the
// server child and N counter proxies here. The resident sizes of both
// processes are read before and after; the counters themselves are made by
// the server before it serves, and the vector that keeps the proxies is
// filled before the first reading, so neither is in the difference.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <memory>
#include <vector>

#include "Children.h"
#include "Suite.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc::bench {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;

void MeasureMemory(CollectingReporter& results, int count) {
  try {
    // The runtime's default limit of stubs per connection is the size of the
    // measurement: raise it for this server.
    Child child({VPBC_BENCH_SERVER, "--fresh", std::to_string(count + 1)},
                {{"WIREX_MAX_STUBS", std::to_string(4 * count)}});
    const auto server = IServer::Connect();
    if (!server) throw std::runtime_error("Connect returned no server");
    // The first get makes the connection's first counter stub and proxy, and
    // the tables' first entries, outside the measurement.
    const auto first = server->get();
    std::vector<std::shared_ptr<ICounterServer>> counters(static_cast<std::size_t>(count));
    ::malloc_trim(0);
    const std::size_t serverBefore = ResidentBytes(child.Pid());
    const std::size_t clientBefore = ResidentBytes(::getpid());
    for (auto& counter : counters) {
      counter = server->get();
      if (!counter) throw std::runtime_error("get returned no counter");
    }
    const std::size_t serverAfter = ResidentBytes(child.Pid());
    const std::size_t clientAfter = ResidentBytes(::getpid());
    if (counters.front() == counters.back()) throw std::runtime_error("the counters are not distinct");

    const auto perObject = [count](std::size_t before, std::size_t after) {
      return after > before ? static_cast<double>(after - before) / count : 0.0;
    };
    results.Add("memory/stubs", {0.0}, {}, {{"bytes_per_stub", perObject(serverBefore, serverAfter)}, {"objects", count}});
    results.Add("memory/proxies", {0.0}, {}, {{"bytes_per_proxy", perObject(clientBefore, clientAfter)}, {"objects", count}});
    std::printf("memory: %d live counter stubs: server VmRSS %zu -> %zu KiB; %d live proxies: client VmRSS %zu -> %zu KiB\n",
                count, serverBefore / 1024, serverAfter / 1024, count, clientBefore / 1024, clientAfter / 1024);
    // Dropping the proxies sends their releases before the child is stopped.
  } catch (const std::exception& error) {
    std::printf("memory: not measured: %s\n", error.what());
  }
}

}  // namespace vpbc::bench
