#pragma once

#include <chrono>
#include <cstddef>

#include "core/Internal.h"

namespace brix::corekit::wirex {

// The decisions a ServerLoop makes on counts and on time, kept apart from its
// threads and system calls so that they hold for any clock: how many workers
// wait on the epoll set at once, which connections a worker keeps, how soon queued requests get a worker's
// help, when the tick is due and how long a worker waits for it, when a
// worker past the core ends. Every function is pure (the time is an
// argument): thread-safe.
class WIREX_INTERNAL_API LoopPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // No tick scheduled (the clock's epoch, which no due time is). A function:
  // a test across the DLL's border copies it without importing anything.
  static constexpr Clock::time_point NoTick() { return Clock::time_point{}; }
  // A wait with no end (the value of the system's INFINITE on Windows).
  static constexpr unsigned long kWaitForever = 0xFFFFFFFFul;
  // The longest single wait for a tick, in ms: a tick further away is waited
  // for in several.
  static constexpr unsigned long kLongestWaitMs = 1000000;
  // Requests a worker serves between its looks at the epoll set while no
  // worker waits there: how often new input is read under a flood. Looking
  // after each 64 instead served the flood no more replies.
  static constexpr std::size_t kPollEvery = 16;
  // How long queued requests wait for their reader before a worker is woken
  // for them (and, while they stay queued, another each time again).
  static constexpr std::chrono::microseconds kHelpAfter{100};
  // A connection is kept by the worker that reads it once this many of its
  // lone requests in a row each came within kKeepAfter of the one before
  // (KeepStreak): a Connect with its handshake and drop, or a few calls, are
  // not worth the moves between the sets (four system calls).
  static constexpr std::chrono::milliseconds kKeepAfter{1};
  static constexpr unsigned kKeepStreak = 4;
  // Calls a keeper serves before it gives its connection back while others
  // keep too, so that the connections take turns at being kept. Measured with
  // 16 callers on their own connections and 15 workers: after 16 calls, the
  // fastest caller's phase of 200 calls takes 0.67 of the slowest's at 0.8
  // times raw's calls/s; after 32, 0.5 at 0.9; after 64, 0.37 at 0.8; after
  // 8, 0.77 at 0.6.
  static constexpr std::size_t kKeepCalls = 16;
  // New connections a worker accepts in one turn when the listening socket
  // is ready (the loop takes it on Linux); more waiting are left to the next
  // turn, another worker's or this one's after its other work, so that a
  // flood of connects cannot starve the sessions. As kPollEvery, a turn's
  // worth of work between looks at everything else.
  static constexpr std::size_t kAcceptBatch = 16;

  // The most workers that wait on the epoll set at once: half of them, at
  // least 2 (and never more than there are). Measured with 16 callers on
  // their own connections and 15 workers: every worker on the set, 150,000
  // to 180,000 calls/s; at most 8 at once, 250,000 to 260,000; at most 4,
  // 190,000 to 200,000 (the workers that wait on one set contend for it in
  // the kernel).
  static std::size_t PollerLimit(std::size_t workers);
  // The most workers that keep a connection each at once: those beyond the
  // pollers' limit, so that the others stay for the shared set (none with 2
  // workers or fewer).
  static std::size_t KeeperLimit(std::size_t workers);
  // The streak of a connection whose lone requests so far made `streak`
  // and the last of which was served at `lastLone` (NoTick(): none yet), once
  // its next is served at `now`: one more if it came within kKeepAfter (up
  // to kKeepStreak), else none. At kKeepStreak the connection is kept.
  static unsigned KeepStreak(unsigned streak, Clock::time_point lastLone, Clock::time_point now);
  // Whether a keeper that has served `served` calls of its connection gives
  // it back while `keepers` workers keep (itself included).
  static bool KeeperGivesBack(std::size_t served, std::size_t keepers);
  // Whether a worker that has served `served` requests since its last look
  // at the set looks again now.
  static bool LookAtSet(std::size_t served) { return served >= kPollEvery; }

  // Whether a tick due at `at` takes the place of the one `scheduled`
  // (NoTick(): none): only a sooner one does, so a tick already scheduled
  // earlier stays.
  static bool Sooner(Clock::time_point scheduled, Clock::time_point at);
  // Whether the tick `scheduled` is due at `now`.
  static bool TickDue(Clock::time_point scheduled, Clock::time_point now);
  // How long a worker waits for work from `now`, in ms: until the tick
  // `scheduled` is due (rounded up, so that it wakes no earlier; 0 once it
  // is; at most kLongestWaitMs; kWaitForever with no tick), and a worker past
  // the core (`grown`) no longer than WorkerPool::kRetireAfter.
  static unsigned long WaitMs(Clock::time_point scheduled, Clock::time_point now, bool grown);
  // Whether a worker past the core whose last work was at `lastWork` has
  // gone without work long enough to end at `now`.
  static bool Retires(Clock::time_point lastWork, Clock::time_point now);
};

}  // namespace brix::corekit::wirex
