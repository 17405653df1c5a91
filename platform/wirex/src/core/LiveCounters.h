#pragma once

#include <atomic>
#include <cstdint>

#include "brix/corekit/wirex/LiveView.h"
#include "core/Internal.h"

namespace brix::corekit::wirex {

// The process's totals behind a server's live view: what became of the
// peers its listeners and hosts took, since the process started. Each is a
// relaxed atomic bumped where the event is decided (an accept, a refusal, an
// eviction, a fault), never on the call path. Thread-safe.
class WIREX_INTERNAL_API LiveCounters {
 public:
  enum class Event {
    kAccepted,
    kRefusedFull,
    kRefusedOtherUser,
    kRefusedCredentials,
    kRefusedUnpublished,
    kEvictedIdle,
    kEvictedHello,
    kEvictedMemory,
    kTimedOutHello,
    kTimedOutFrame,
    kTimedOutWrite,
    kProtocolFault,
    kCount
  };

  LiveCounters() = delete;

  static void Count(Event event) {
    Slots()[static_cast<int>(event)].fetch_add(1, std::memory_order_relaxed);
  }
  // The totals so far; the workers' two fields are left as they are.
  static void Read(LiveView::Totals& totals);

 private:
  static std::atomic<std::uint64_t>* Slots();
};

}  // namespace brix::corekit::wirex
