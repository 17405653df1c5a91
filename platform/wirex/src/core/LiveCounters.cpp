/*
 * Holds one process-wide array of atomic counters, indexed by event, which Count bumps and Read
 * copies into the caller's totals.
 */
#include "core/LiveCounters.h"

namespace brix::corekit::wirex {

std::atomic<std::uint64_t>* LiveCounters::Slots() {
  // kCount comes last in the enum and so sizes the array: 12 events, indices 0 to 11.
  static std::atomic<std::uint64_t> slots[static_cast<int>(Event::kCount)] = {};
  return slots;
}

void LiveCounters::Read(LiveView::Totals& totals) {
  // Each load stands alone, so the totals are no single snapshot: an event counted during the read
  // may be missed.
  const auto at = [](Event event) { return Slots()[static_cast<int>(event)].load(std::memory_order_relaxed); };
  totals.accepted = at(Event::kAccepted);
  totals.refusedFull = at(Event::kRefusedFull);
  totals.refusedOtherUser = at(Event::kRefusedOtherUser);
  totals.refusedCredentials = at(Event::kRefusedCredentials);
  totals.refusedUnpublished = at(Event::kRefusedUnpublished);
  totals.evictedIdle = at(Event::kEvictedIdle);
  totals.evictedHello = at(Event::kEvictedHello);
  totals.evictedMemory = at(Event::kEvictedMemory);
  totals.timedOutHello = at(Event::kTimedOutHello);
  totals.timedOutFrame = at(Event::kTimedOutFrame);
  totals.timedOutWrite = at(Event::kTimedOutWrite);
  totals.protocolFaults = at(Event::kProtocolFault);
}

}  // namespace brix::corekit::wirex
