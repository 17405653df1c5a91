// The deadline of one thread's calls: nested scopes hold the earlier
// deadline, a scope's bounds are checked, and a scope is its thread's alone.
// What each call does under a scope is tested with the code that does it
// (Connection, the proxies, the connector, the in-process channel) and end
// to end in DeadlineExceeded_test.
#include "brix/corekit/wirex/ScopedCallDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "brix/corekit/wirex/ReplyCarriesReferences.h"

namespace {

using brix::corekit::wirex::ReplyCarriesReferences;
using brix::corekit::wirex::ScopedCallDeadline;
using std::chrono::hours;
using std::chrono::milliseconds;

// Nested scopes: the inner one is in force while it lives, with the earlier
// of its own deadline and the outer's (and that scope's length, which
// errors name); the outer is in force again once it ends.
TEST(ScopedCallDeadlineTest, NestedScopesHoldTheEarlierDeadline) {
  const struct {
    const char* name;
    int outerMs;
    int innerMs;
    int boundMs;  // in force under the inner scope
    bool innerOwn;
  } rows[] = {
      {"a shorter inner scope", 60000, 1000, 1000, true},
      {"a longer inner scope cannot extend the outer", 1000, 60000, 1000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(ScopedCallDeadline::Current(), nullptr);
    {
      const ScopedCallDeadline outer(milliseconds(row.outerMs));
      EXPECT_EQ(ScopedCallDeadline::Current(), &outer);
      {
        const ScopedCallDeadline inner(milliseconds(row.innerMs));
        EXPECT_EQ(ScopedCallDeadline::Current(), &inner);
        EXPECT_EQ(inner.BoundMs(), row.boundMs);
        if (row.innerOwn) {
          EXPECT_LT(inner.Deadline(), outer.Deadline());
        } else {
          EXPECT_EQ(inner.Deadline(), outer.Deadline());
        }
      }
      EXPECT_EQ(ScopedCallDeadline::Current(), &outer);
      EXPECT_EQ(outer.BoundMs(), row.outerMs);
    }
    EXPECT_EQ(ScopedCallDeadline::Current(), nullptr);
  }
}

// 1 ms to 24 hours; anything else is the caller's error, and a scope that
// was refused leaves the thread's scopes as they were.
TEST(ScopedCallDeadlineTest, TimeoutsOutsideOneMillisecondToADayAreRefused) {
  const struct {
    const char* name;
    milliseconds timeout;
    bool accepted;
  } rows[] = {
      {"zero", milliseconds(0), false},
      {"negative", milliseconds(-5), false},
      {"one past a day", hours(24) + milliseconds(1), false},
      {"1 ms", milliseconds(1), true},
      {"a day", hours(24), true},
  };
  const ScopedCallDeadline outer(hours(1));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.accepted) {
      const ScopedCallDeadline scope(row.timeout);
      EXPECT_EQ(ScopedCallDeadline::Current(), &scope);
    } else {
      EXPECT_THROW(ScopedCallDeadline scope(row.timeout), std::invalid_argument);
    }
    EXPECT_EQ(ScopedCallDeadline::Current(), &outer);
  }
}

// A scope bounds the calls of its own thread; another thread, a call's
// marker included, sees none of it.
TEST(ScopedCallDeadlineTest, AScopeAndAMarkerAreTheirThreadsAlone) {
  const ScopedCallDeadline scope(hours(1));
  const ReplyCarriesReferences marker;
  const ScopedCallDeadline* seen = &scope;
  bool marked = true;
  std::thread other([&] {
    seen = ScopedCallDeadline::Current();
    marked = ReplyCarriesReferences::Active();
  });
  other.join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_FALSE(marked);
  EXPECT_TRUE(ReplyCarriesReferences::Active());
}

}  // namespace
