// The bound on a server's entries about its peers, across all of them: per
// code, a few an interval, then one summary of the rest once the interval
// has ended, at the next Admit or Flush of any code. Driven by a clock of
// the test's own.

#include "core/PeerEntryLimiter.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using brix::corekit::wirex::PeerEntryLimiter;
using Clock = PeerEntryLimiter::Clock;
using namespace std::chrono_literals;

// A limiter of 2 entries per code per second on a clock the test moves; the
// summaries it writes, as "severity/code:count".
class Fixture {
 public:
  Fixture()
      : limiter_(
            2, 1s,
            [this] {
              ++clockReads_;
              return start_ + now_;
            },
            [this](int severity, int code, long leftOut) {
              summaries_.push_back(std::to_string(severity) + "/" + std::to_string(code) + ":" +
                                   std::to_string(leftOut));
            }) {}

  PeerEntryLimiter& Limiter() { return limiter_; }
  void At(std::chrono::milliseconds at) { now_ = at; }
  std::vector<std::string> TakeSummaries() { return std::exchange(summaries_, {}); }
  int ClockReads() const { return clockReads_; }

 private:
  const Clock::time_point start_ = Clock::now();
  std::chrono::milliseconds now_{0};
  int clockReads_ = 0;
  std::vector<std::string> summaries_;
  PeerEntryLimiter limiter_;
};

TEST(PeerEntryLimiterTest, WritesAFewPerCodeAndIntervalThenOneSummaryWhenTheIntervalHasEnded) {
  enum class Op { kAdmit, kFlush, kFlushAll };
  struct Row {
    int at;  // ms
    Op op;
    int code;      // kAdmit
    int severity;  // kAdmit
    bool result;   // Admit: written; Flush: counts still held
    std::vector<std::string> summaries;  // written by this step
    const char* what;
  };
  const std::vector<Row> rows = {
      {0, Op::kAdmit, 3011, 2, true, {}, "first of a code"},
      {0, Op::kAdmit, 3011, 2, true, {}, "second: the bound"},
      {0, Op::kAdmit, 3011, 2, false, {}, "third: left out"},
      {10, Op::kAdmit, 3001, 2, true, {}, "another code has a bound of its own"},
      {500, Op::kAdmit, 3011, 1, false, {}, "left out, more severe"},
      {999, Op::kAdmit, 3011, 4, false, {}, "left out, less severe, still in the interval"},
      {999, Op::kFlush, 0, 0, true, {}, "nothing due before the interval ends"},
      {1000, Op::kAdmit, 3011, 2, true, {"1/3011:3"}, "a new interval: its summary first, the most severe"},
      {1005, Op::kAdmit, 3001, 2, true, {}, "the other code's interval goes on"},
      {1005, Op::kAdmit, 3001, 3, false, {}, "and is at its bound"},
      {1009, Op::kFlush, 0, 0, true, {}, "not yet ended"},
      {1010, Op::kFlush, 0, 0, false, {"3/3001:1"}, "a flush says it with no further entry"},
      {1010, Op::kFlush, 0, 0, false, {}, "said once only"},
      {1500, Op::kAdmit, 3011, 2, true, {}, "second of the new interval"},
      {1500, Op::kAdmit, 3011, 2, false, {}, "left out"},
      {2100, Op::kAdmit, 3014, 4, true, {"2/3011:1"}, "an entry of any code brings out a summary due"},
      {2100, Op::kAdmit, 3014, 4, true, {}, ""},
      {2100, Op::kAdmit, 3014, 4, false, {}, ""},
      {2200, Op::kFlushAll, 0, 0, false, {"4/3014:1"}, "a withdrawal says what is held, ended or not"},
      {2300, Op::kAdmit, 3014, 4, false, {}, "the interval is still the one it was"},
      {3100, Op::kAdmit, 3014, 4, true, {"4/3014:1"}, ""},
  };
  Fixture f;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + " at " + std::to_string(row.at) + " ms: " + row.what);
    f.At(std::chrono::milliseconds(row.at));
    bool result = false;
    switch (row.op) {
      case Op::kAdmit: result = f.Limiter().Admit(row.severity, row.code); break;
      case Op::kFlush: result = f.Limiter().Flush(); break;
      case Op::kFlushAll: result = f.Limiter().Flush(true); break;
    }
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(f.TakeSummaries(), row.summaries);
  }
  // With nothing held, a flush (the server's tick) does not read the clock.
  f.At(10s);
  f.Limiter().Admit(2, 3011);
  const int reads = f.ClockReads();
  EXPECT_FALSE(f.Limiter().Flush());
  EXPECT_FALSE(f.Limiter().Flush(true));
  EXPECT_EQ(f.ClockReads(), reads);
}

// Codes past the table's slots in one interval share one count, said as
// code -1; once their intervals end the slots go to new codes.
TEST(PeerEntryLimiterTest, CodesPastTheSlotsShareOneCountAndTheSlotsAreReused) {
  Fixture f;
  constexpr int kCodes = static_cast<int>(PeerEntryLimiter::kCodes);
  for (int code = 0; code < kCodes; ++code) EXPECT_TRUE(f.Limiter().Admit(2, 5000 + code)) << code;
  EXPECT_TRUE(f.Limiter().Admit(2, 9001));
  EXPECT_TRUE(f.Limiter().Admit(2, 9002));
  EXPECT_FALSE(f.Limiter().Admit(2, 9003));
  f.At(1s);
  EXPECT_FALSE(f.Limiter().Flush());
  EXPECT_EQ(f.TakeSummaries(), std::vector<std::string>{"2/-1:1"});
  EXPECT_TRUE(f.Limiter().Admit(2, 9003));
  EXPECT_TRUE(f.Limiter().Admit(2, 9003));
  EXPECT_FALSE(f.Limiter().Admit(2, 9003));
  f.At(2s);
  EXPECT_FALSE(f.Limiter().Flush());
  EXPECT_EQ(f.TakeSummaries(), std::vector<std::string>{"2/9003:1"});
}

// Many threads at once on one code: exactly the bound is written, and every
// other entry is in the summary.
TEST(PeerEntryLimiterTest, NoEntryIsLostBetweenThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::atomic<long> summed{0};
  std::atomic<int> written{0};
  std::atomic<long> ticks{0};
  PeerEntryLimiter limiter(
      5, 1s, [&ticks] { return Clock::time_point(Clock::duration(ticks.load())); },
      [&summed](int, int code, long leftOut) {
        if (code == 3011) summed += leftOut;
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (limiter.Admit(2, 3011)) ++written;
        limiter.Flush();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(written.load(), 5);
  ticks = std::chrono::duration_cast<Clock::duration>(1s).count();
  EXPECT_FALSE(limiter.Flush());
  EXPECT_EQ(summed.load(), long{kThreads} * kEach - 5);
}

}  // namespace
