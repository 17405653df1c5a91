#pragma once
// Test-only: while it lives, the process's bound on entries about peers
// across all of them (PeerEntryLimiter, tested on its own) lets every entry
// through, for a test that checks each entry of a burst of peers' faults.

#include <chrono>

#include "core/PeerEntryLimiter.h"

namespace vpbc_test {

class UnboundedPeerEntries {
 public:
  using Limiter = brix::corekit::wirex::PeerEntryLimiter;

  UnboundedPeerEntries() : previous_(Limiter::ReplaceProcess(&unbounded_)) {}
  ~UnboundedPeerEntries() { Limiter::ReplaceProcess(previous_); }
  UnboundedPeerEntries(const UnboundedPeerEntries&) = delete;
  UnboundedPeerEntries& operator=(const UnboundedPeerEntries&) = delete;

 private:
  Limiter unbounded_{1 << 30, std::chrono::hours(1), [] { return Limiter::Clock::now(); }, [](int, int, long) {}};
  Limiter* const previous_;
};

}  // namespace vpbc_test
