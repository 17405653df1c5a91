// The server loop's decisions on counts and time, on a clock the test sets:
// how many workers wait on the epoll set, which connections a worker keeps, when the tick is due and how long
// a worker waits for it, when a worker past the core ends.
#include "host/LoopPolicy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "host/WorkerPool.h"

namespace brix::corekit::wirex {
namespace {

using Clock = LoopPolicy::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Any time but the epoch (which means no tick).
const Clock::time_point kNow = Clock::time_point(std::chrono::hours(1000));
// Copies: the constants themselves are the DLL's, which a reference would import.
constexpr unsigned long kForever = LoopPolicy::kWaitForever;
constexpr unsigned long kLongest = LoopPolicy::kLongestWaitMs;
const unsigned long kRetireMs = static_cast<unsigned long>(WorkerPool::kRetireAfter.count());

// Half the workers wait on the set, never fewer than 2 unless there are
// fewer workers than that; the others may keep a connection each, so that
// keepers never leave the set fewer workers than its pollers.
TEST(LoopPolicyTest, AtMostHalfTheWorkersWaitOnTheSetAndTheRestMayKeep) {
  const struct {
    std::size_t workers;
    std::size_t pollers;
    std::size_t keepers;
  } rows[] = {{1, 1, 0}, {2, 2, 0}, {3, 2, 1}, {4, 2, 2}, {5, 2, 3}, {6, 3, 3}, {15, 7, 8}, {16, 8, 8}, {64, 32, 32}};
  for (const auto& row : rows) {
    EXPECT_EQ(LoopPolicy::PollerLimit(row.workers), row.pollers) << row.workers << " workers";
    EXPECT_EQ(LoopPolicy::KeeperLimit(row.workers), row.keepers) << row.workers << " workers";
  }
}

// A connection is kept once kKeepStreak of its lone requests in a row each
// came within kKeepAfter of the one before (never on the first, and a gap
// starts over); a keeper takes turns after kKeepCalls calls, and only while
// others keep too.
TEST(LoopPolicyTest, BackToBackCallsAreKeptAndKeepersTakeTurns) {
  constexpr unsigned kFull = LoopPolicy::kKeepStreak;
  const struct {
    const char* name;
    unsigned streak;
    Clock::time_point lastLone;
    unsigned next;
  } streaks[] = {
      {"the first lone request", 0, LoopPolicy::NoTick(), 0},
      {"just after the first", 0, kNow - microseconds(20), 1},
      {"a microsecond inside", 1, kNow - LoopPolicy::kKeepAfter + microseconds(1), 2},
      {"the one that keeps", kFull - 1, kNow - microseconds(20), kFull},
      {"kept, and on", kFull, kNow - microseconds(20), kFull},
      {"exactly kKeepAfter later", kFull, kNow - LoopPolicy::kKeepAfter, 0},
      {"a second later", 2, kNow - std::chrono::seconds(1), 0},
  };
  for (const auto& row : streaks) {
    EXPECT_EQ(LoopPolicy::KeepStreak(row.streak, row.lastLone, kNow), row.next) << row.name;
  }
  const std::size_t calls = LoopPolicy::kKeepCalls;
  const struct {
    std::size_t served;
    std::size_t keepers;
    bool givesBack;
  } turns[] = {{1, 8, false}, {calls - 1, 8, false}, {calls, 8, true}, {calls, 2, true},
               {calls, 1, false}, {10 * calls, 1, false}};
  for (const auto& row : turns) {
    EXPECT_EQ(LoopPolicy::KeeperGivesBack(row.served, row.keepers), row.givesBack)
        << row.served << " served, " << row.keepers << " keeping";
  }
}

// A tick already scheduled no later than the one asked for stays; a sooner
// one takes its place, as does any when none is scheduled.
TEST(LoopPolicyTest, OnlyASoonerTickTakesThePlaceOfTheScheduledOne) {
  const struct {
    const char* name;
    Clock::time_point scheduled;
    Clock::time_point at;
    bool replaces;
  } rows[] = {
      {"none scheduled", LoopPolicy::NoTick(), kNow + milliseconds(5), true},
      {"sooner", kNow + milliseconds(10), kNow + milliseconds(5), true},
      {"a microsecond sooner", kNow + milliseconds(10), kNow + milliseconds(10) - microseconds(1), true},
      {"the same time", kNow + milliseconds(10), kNow + milliseconds(10), false},
      {"later", kNow + milliseconds(10), kNow + milliseconds(20), false},
      {"one overdue stays", kNow - milliseconds(1), kNow + milliseconds(1), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LoopPolicy::Sooner(row.scheduled, row.at), row.replaces) << row.name;
  }
}

// A tick is due from its time on, never before it, and no tick is never due.
TEST(LoopPolicyTest, ATickIsDueFromItsTimeOn) {
  const Clock::time_point at = kNow + milliseconds(7);
  EXPECT_FALSE(LoopPolicy::TickDue(at, at - Clock::duration(1)));
  EXPECT_TRUE(LoopPolicy::TickDue(at, at));
  EXPECT_TRUE(LoopPolicy::TickDue(at, at + std::chrono::hours(1)));
  EXPECT_FALSE(LoopPolicy::TickDue(LoopPolicy::NoTick(), kNow));
}

// A worker waits until the tick is due and wakes no earlier (a part of a
// millisecond counts whole), at once for one overdue, in pieces for one far
// away, without end for none; a worker past the core waits at most until it
// would retire.
TEST(LoopPolicyTest, AWorkerWaitsForTheTickAndAGrownOneNoLongerThanItsRetirement) {
  const struct {
    const char* name;
    Clock::time_point scheduled;
    unsigned long core;   // the wait of a core worker
    unsigned long grown;  // of one past the core
  } rows[] = {
      {"no tick", LoopPolicy::NoTick(), kForever, kRetireMs},
      {"overdue", kNow - milliseconds(3), 0, 0},
      {"due now", kNow, 0, 0},
      {"a microsecond away", kNow + microseconds(1), 1, 1},
      {"7 ms away", kNow + milliseconds(7), 7, 7},
      {"7.001 ms away", kNow + milliseconds(7) + microseconds(1), 8, 8},
      {"just before the retirement", kNow + WorkerPool::kRetireAfter - milliseconds(1), kRetireMs - 1, kRetireMs - 1},
      {"past the retirement", kNow + WorkerPool::kRetireAfter + milliseconds(1), kRetireMs + 1, kRetireMs},
      {"further than the longest wait", kNow + std::chrono::hours(24), kLongest, kRetireMs},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LoopPolicy::WaitMs(row.scheduled, kNow, false), row.core) << row.name;
    EXPECT_EQ(LoopPolicy::WaitMs(row.scheduled, kNow, true), row.grown) << row.name << ", grown";
  }
}

// A worker past the core ends once it has gone WorkerPool::kRetireAfter
// without work, not a tick sooner.
TEST(LoopPolicyTest, AWorkerPastTheCoreRetiresAfterItsTimeWithoutWork) {
  EXPECT_FALSE(LoopPolicy::Retires(kNow, kNow));
  EXPECT_FALSE(LoopPolicy::Retires(kNow, kNow + WorkerPool::kRetireAfter - Clock::duration(1)));
  EXPECT_TRUE(LoopPolicy::Retires(kNow, kNow + WorkerPool::kRetireAfter));
}

}  // namespace
}  // namespace brix::corekit::wirex
