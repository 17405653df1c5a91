// Calls for a profiler: a fixed number of one kind of call, so that the
// difference of two runs with different numbers is the cost of the calls
// alone, start-up and teardown cancelled out.

#include <memory>
#include <stdexcept>

#include "Children.h"
#include "RawExchange.h"
#include "Suite.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc::bench {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;

void RunProfileCalls(const std::string& kind, long calls, const std::string& rawSocket) {
  constexpr long kWarmUp = 100;
  if (kind == "raw" || kind == "raw-two-reads") {
    const bool two = kind == "raw-two-reads";
    Child child({VPBC_BENCH_SERVER, two ? "--raw-two-reads" : "--raw", rawSocket});
    RawClient client(rawSocket, two ? RawReads::kTwo : RawReads::kOne);
    for (long i = 0; i < kWarmUp + calls; ++i) {
      if (!client.Call()) throw std::runtime_error("the raw server is gone");
    }
    return;
  }
  if (kind != "get" && kind != "GetCount" && kind != "connect") {
    throw std::invalid_argument("unknown kind of call: " + kind);
  }
  Child child({VPBC_BENCH_SERVER});
  if (kind == "connect") {
    // Connect, handshake, and the drop with its release and close.
    for (long i = 0; i < kWarmUp + calls; ++i) {
      if (IServer::Connect() == nullptr) throw std::runtime_error("Connect returned no server");
    }
    return;
  }
  {
    const auto server = IServer::Connect();
    if (!server) throw std::runtime_error("Connect returned no server");
    const auto kept = server->get();
    if (!kept) throw std::runtime_error("get returned no counter");
    for (long i = 0; i < kWarmUp + calls; ++i) {
      if (kind == "get" ? server->get() == nullptr : kept->GetCount() < 0) throw std::runtime_error("a call failed");
    }
  }
}

}  // namespace vpbc::bench
