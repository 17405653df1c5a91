#pragma once
// Shared by the fuzz targets that publish a server: a counter that counts its
// live objects, so a target can check that nothing outlives its input, and a
// server that hands out a fresh counter on every get, so a peer can make the
// server publish as many objects as it likes.

#include <atomic>
#include <cstdint>
#include <memory>

#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc::fuzz {

constexpr std::int64_t kPages = 48213;

inline std::atomic<long>& LiveCounters() {
  static std::atomic<long> live{0};
  return live;
}

class CountedCounter : public brix::iface::vexo::ICounterServer {
 public:
  CountedCounter() { ++LiveCounters(); }
  ~CountedCounter() override { --LiveCounters(); }
  std::int64_t GetCount() override { return kPages; }
};

class FreshCounterServer : public brix::iface::vexoprinterbillingcounter::IServer {
 public:
  std::shared_ptr<brix::iface::vexo::ICounterServer> get() override { return std::make_shared<CountedCounter>(); }
  static void Publish(std::shared_ptr<FreshCounterServer> server) { RegisterServer(std::move(server)); }
};

}  // namespace vpbc::fuzz
