/*
 * Works out worker limits, streaks and waits from the arguments alone, with NoTick() standing for
 * "no such time" in each comparison that takes it.
 */
#include "host/LoopPolicy.h"

#include <algorithm>

#include "host/WorkerPool.h"

namespace brix::corekit::wirex {

// 15 workers give 7 pollers and so 8 keepers; 1 worker gives 1, as the outer min caps the floor of
// 2. That cap also keeps KeeperLimit's unsigned subtraction from wrapping.
std::size_t LoopPolicy::PollerLimit(std::size_t workers) {
  return std::min(workers, std::max<std::size_t>(2, workers / 2));
}

std::size_t LoopPolicy::KeeperLimit(std::size_t workers) { return workers - PollerLimit(workers); }

unsigned LoopPolicy::KeepStreak(unsigned streak, Clock::time_point lastLone, Clock::time_point now) {
  // A gap of exactly kKeepAfter already breaks the streak.
  if (lastLone == NoTick() || now - lastLone >= kKeepAfter) return 0;
  return streak < kKeepStreak ? streak + 1 : kKeepStreak;
}

bool LoopPolicy::KeeperGivesBack(std::size_t served, std::size_t keepers) {
  return served >= kKeepCalls && keepers > 1;
}

bool LoopPolicy::Sooner(Clock::time_point scheduled, Clock::time_point at) {
  return scheduled == NoTick() || at < scheduled;
}

bool LoopPolicy::TickDue(Clock::time_point scheduled, Clock::time_point now) {
  return scheduled != NoTick() && now >= scheduled;
}

unsigned long LoopPolicy::WaitMs(Clock::time_point scheduled, Clock::time_point now, bool grown) {
  unsigned long waitMs = kWaitForever;
  if (scheduled != NoTick()) {
    const auto left = scheduled - now;
    if (left <= Clock::duration::zero()) {
      waitMs = 0;
    } else {
      // With 1.2 ms left this gives 2; rounding down would wake the worker before the tick is due.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      waitMs = ms > static_cast<long long>(kLongestWaitMs) ? kLongestWaitMs : static_cast<unsigned long>(ms);
    }
  }
  if (grown) {
    // A worker past the core waits for work only so long, then ends.
    const auto retireMs = static_cast<unsigned long>(WorkerPool::kRetireAfter.count());
    // Only ever shortens the wait, so a due tick's 0 stays 0.
    if (waitMs == kWaitForever || waitMs > retireMs) waitMs = retireMs;
  }
  return waitMs;
}

bool LoopPolicy::Retires(Clock::time_point lastWork, Clock::time_point now) {
  return now - lastWork >= WorkerPool::kRetireAfter;
}

}  // namespace brix::corekit::wirex
