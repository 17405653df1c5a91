// A connection's lanes: a caller alone keeps to the first; callers at once
// each get a lane of their own up to the bound, and wait for a free one once
// no more can be had, in the order they came and within their bounds; the
// lane key is given once, on the first call; the calls bound covers the
// whole connection, waiting callers too; one lane lost closes them all; a
// lane opened after the close is closed unused.
#include "client/LaneChannel.h"

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ScopedCallDeadline.h"
#include "core/DeadlineNote.h"
#include "kovo/qel/CaptureSink.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::CallDeadline;
using brix::corekit::wirex::DeadlineNote;
using brix::corekit::wirex::ScopedCallDeadline;
using brix::corekit::wirex::Channel;
using brix::corekit::wirex::LaneChannel;
using brix::corekit::wirex::RemoteCallError;
using namespace std::chrono_literals;

constexpr std::size_t kMaxLanes = 4;

// What every fake lane of one test shares: a gate the calls wait at, and
// counts the test waits on.
struct World {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int inside = 0;  // calls waiting at the gate
  int opens = 0;   // lanes asked for (the first one not counted)
  bool refuse = false;
  bool holdOpen = false;  // the opener waits until this is false
  std::vector<int> entered;  // the first byte of each request, as its call takes a lane
  int keys = 0;           // lane keys given
  bool refuseKey = false;
  int untoldCalls = 0;    // keyed calls that learn no offer (the hello's answer not read yet)
  int keyedCalls = 0;

  template <typename Predicate>
  bool WaitFor(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, predicate);
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// What one fake lane did; it outlives the lane (a lane made after the close
// is gone by the time the test looks).
struct Record {
  int calls = 0;
  int closes = 0;
  bool closed = false;
  bool lose = false;
  bool giveUp = false;  // the call ends empty, given up alone
};

class FakeLane final : public Channel {
 public:
  FakeLane(World& world, Record& record) : world_(world), r_(record) {}

  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) override {
    std::unique_lock<std::mutex> lock(world_.mutex);
    if (request->Size() != 0) world_.entered.push_back(request->Data()[0]);
    ++r_.calls;
    ++world_.inside;
    world_.changed.notify_all();
    world_.changed.wait(lock, [&] { return world_.open || r_.closed; });
    --world_.inside;
    if (r_.closed || r_.lose || r_.giveUp) return nullptr;
    return std::make_shared<ByteStream>();
  }
  bool StillOpen() const override {
    std::lock_guard<std::mutex> lock(world_.mutex);
    return !r_.closed && !r_.lose;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(world_.mutex);
    r_.closed = true;
    ++r_.closes;
    world_.changed.notify_all();
  }

 private:
  World& world_;
  Record& r_;  // under the world's mutex
};

// Waits for a state of the channel that nothing signals, looking again
// every millisecond; false after 10 s.
template <typename Predicate>
bool Eventually(Predicate predicate) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Fixture {
  explicit Fixture(std::size_t maxCalls = 1024, int callTimeoutMs = 0, bool withKey = false) {
    auto first = std::make_unique<FakeLane>(world, lanes.emplace_back());
    LaneChannel::KeyedCall keyed;
    if (withKey) {
      // As the first data connection does: the key's answer is told before
      // the call waits for its reply, unless the offer is not known yet.
      keyed = [this, lane = first.get()](const std::shared_ptr<ByteStream>& request,
                                         const std::function<void(bool)>& ready) {
        bool tell = false;
        bool lanesReady = false;
        {
          std::lock_guard<std::mutex> lock(world.mutex);
          ++world.keyedCalls;
          if (world.untoldCalls > 0) {
            --world.untoldCalls;
          } else {
            ++world.keys;
            tell = true;
            lanesReady = !world.refuseKey;
          }
        }
        if (tell) ready(lanesReady);
        return lane->Call(request);
      };
    }
    channel = std::make_unique<LaneChannel>(
        std::move(first),
        [this]() -> std::unique_ptr<Channel> {
          std::unique_lock<std::mutex> lock(world.mutex);
          ++world.opens;
          world.changed.notify_all();
          world.changed.wait(lock, [&] { return !world.holdOpen; });
          if (world.refuse) throw std::runtime_error("the server is full");
          return std::make_unique<FakeLane>(world, lanes.emplace_back());
        },
        LaneChannel::Bounds{maxCalls, kMaxLanes, callTimeoutMs}, std::move(keyed));
  }
  ~Fixture() {
    world.Open();
    for (auto& thread : threads) thread.join();
  }

  // Starts a call on its own thread and waits until it waits for a lane.
  void StartWaitingCall() {
    const std::size_t before = channel->Waiting();
    threads.emplace_back([this] {
      if (channel->Call(std::make_shared<ByteStream>())) ++replies;
    });
    ASSERT_TRUE(Eventually([&] { return channel->Waiting() == before + 1; }));
  }
  // Starts a call on its own thread and waits until it waits at the gate.
  void StartCall() {
    const int before = Inside();
    threads.emplace_back([this] {
      if (channel->Call(std::make_shared<ByteStream>())) ++replies;
    });
    ASSERT_TRUE(world.WaitFor([&] { return world.inside == before + 1; }));
  }
  int Inside() {
    std::lock_guard<std::mutex> lock(world.mutex);
    return world.inside;
  }
  void JoinAll() {
    for (auto& thread : threads) thread.join();
    threads.clear();
  }

  World world;
  std::deque<Record> lanes;  // one per lane made, in order
  std::unique_ptr<LaneChannel> channel;
  std::vector<std::thread> threads;
  std::atomic<int> replies{0};
};

// It gives the lane key once, on its first call, and opens no lane.
TEST(LaneChannelTest, ACallerAloneKeepsToTheFirstLane) {
  Fixture f(1024, 0, true);
  f.world.Open();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f.channel->Call(std::make_shared<ByteStream>()));
  EXPECT_EQ(f.world.opens, 0);
  EXPECT_EQ(f.world.keys, 1);
  EXPECT_EQ(f.channel->Lanes(), 1u);
  EXPECT_EQ(f.lanes[0].calls, 100);
}

// The first call may not know yet whether the server offers lanes (it
// reads the hello's answer): callers that come meanwhile wait for the
// first lane, the next to hold it gives the key, and the others then open
// lanes while its call is still served.
TEST(LaneChannelTest, TheKeyGoesWithTheFirstCallThatKnowsTheOffer) {
  Fixture f(1024, 0, true);
  f.world.untoldCalls = 1;
  f.StartCall();
  f.StartWaitingCall();
  EXPECT_EQ(f.world.opens, 0) << "no lane before the key";
  f.world.Open();
  f.JoinAll();
  EXPECT_EQ(f.world.keyedCalls, 2);
  EXPECT_EQ(f.world.keys, 1);
  EXPECT_EQ(f.lanes[0].calls, 2);
  {
    std::lock_guard<std::mutex> lock(f.world.mutex);
    f.world.open = false;
  }
  for (int i = 0; i < 3; ++i) f.StartCall();
  EXPECT_EQ(f.world.opens, 2);
  EXPECT_EQ(f.world.keyedCalls, 2) << "the key is given once";
  f.world.Open();
  f.JoinAll();
  EXPECT_EQ(f.replies.load(), 5);
}

// Reaching the bound is said once, as information.
TEST(LaneChannelTest, CallersAtOnceGetLanesOfTheirOwnUpToTheBoundThenWaitForAFreeOne) {
  kovo::qel::CaptureSink sink;
  Fixture f;
  for (std::size_t i = 0; i < kMaxLanes; ++i) f.StartCall();
  f.StartWaitingCall();
  f.StartWaitingCall();
  const auto logs = sink.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].severity, 4);
  EXPECT_EQ(logs[0].text,
            "all 4 lanes of a connection are in use (WIREX_MAX_LANES); its further callers wait for a free one");
  EXPECT_EQ(f.world.opens, static_cast<int>(kMaxLanes) - 1);
  ASSERT_EQ(f.channel->Lanes(), kMaxLanes);
  {
    std::lock_guard<std::mutex> lock(f.world.mutex);
    for (const Record& lane : f.lanes) EXPECT_EQ(lane.calls, 1) << "one caller per lane";
  }
  f.world.Open();
  f.JoinAll();
  EXPECT_EQ(f.replies.load(), static_cast<int>(kMaxLanes) + 2);
  EXPECT_EQ(f.channel->Waiting(), 0u);
}

// A server that refuses lanes (the lane key, given on the first call, or a
// lane): the callers take turns on the first data connection, and the
// refused step is not tried again.
TEST(LaneChannelTest, WithoutLanesTheCallersTakeTurnsOnTheFirst) {
  const struct {
    const char* name;
    bool refuseKey;
    int opens;
  } rows[] = {{"a lane refused", false, 1}, {"the lane key refused", true, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(1024, 0, true);
    f.world.refuse = true;
    f.world.refuseKey = row.refuseKey;
    f.StartCall();
    for (int i = 0; i < 3; ++i) f.StartWaitingCall();
    EXPECT_EQ(f.world.keys, 1);
    EXPECT_EQ(f.world.opens, row.opens);
    EXPECT_EQ(f.Inside(), 1) << "one call at a time on the first";
    f.world.Open();
    f.JoinAll();
    EXPECT_EQ(f.replies.load(), 4);
    EXPECT_EQ(f.lanes[0].calls, 4) << "every call on the first, one at a time";
    EXPECT_EQ(f.channel->Lanes(), 1u);
    EXPECT_EQ(f.world.keys, 1);
    EXPECT_EQ(f.world.opens, row.opens);
  }
}

// A caller that waits for a lane waits no longer than its bounds: its
// thread's scope, or the call timeout. Nothing was sent, so it is given up
// alone with a note of the bound, and the connection carries on.
TEST(LaneChannelTest, AWaitForALaneEndsAtTheCallsBound) {
  constexpr int kWaitMs = 300;
  const struct {
    const char* name;
    int callTimeoutMs;
    int scopeMs;  // 0: none
    CallDeadline::Source source;
  } rows[] = {
      {"scope", 60000, kWaitMs, CallDeadline::Source::kScope},
      {"call timeout", kWaitMs, 0, CallDeadline::Source::kCallTimeoutSetting},
      {"the scope before the call timeout", kWaitMs * 3, kWaitMs, CallDeadline::Source::kScope},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(1024, row.callTimeoutMs);
    f.world.refuse = true;
    f.StartCall();
    std::optional<CallDeadline> note;
    std::thread late([&] {
      std::optional<ScopedCallDeadline> scope;
      if (row.scopeMs != 0) scope.emplace(std::chrono::milliseconds(row.scopeMs));
      auto request = std::make_shared<ByteStream>();
      EXPECT_EQ(f.channel->Call(request), nullptr);
      note = DeadlineNote::Take(DeadlineNote::KeyOf(*request));
    });
    late.join();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->source, row.source);
    EXPECT_EQ(note->boundMs, kWaitMs);
    EXPECT_TRUE(f.channel->StillOpen());
    EXPECT_EQ(f.channel->Waiting(), 0u);
    f.world.Open();
    f.JoinAll();
    EXPECT_TRUE(f.channel->Call(std::make_shared<ByteStream>()));
    std::lock_guard<std::mutex> lock(f.world.mutex);
    EXPECT_EQ(f.lanes[0].calls, 2) << "the call given up was never sent";
  }
}

// Callers waiting for the one lane get it in the order they came: one that
// comes later (and finds the lane free for an instant) does not overtake.
TEST(LaneChannelTest, AFreedLaneGoesToTheCallerThatWaitedLongest) {
  Fixture f;
  f.world.refuse = true;
  f.StartCall();
  std::vector<std::thread> waiting;
  for (int i = 1; i <= 3; ++i) {
    const std::size_t before = f.channel->Waiting();
    waiting.emplace_back([&, i] {
      auto request = std::make_shared<ByteStream>();
      const std::uint8_t mark = static_cast<std::uint8_t>(i);
      request->Write(&mark, 1);
      EXPECT_TRUE(f.channel->Call(request));
    });
    ASSERT_TRUE(Eventually([&] { return f.channel->Waiting() == before + 1; }));
  }
  f.world.Open();
  for (auto& thread : waiting) thread.join();
  std::lock_guard<std::mutex> lock(f.world.mutex);
  EXPECT_EQ(f.world.entered, (std::vector<int>{1, 2, 3}));
}

TEST(LaneChannelTest, TheCallsBoundCoversEveryLaneAndTheWaitingCalls) {
  Fixture f(kMaxLanes + 1);
  for (std::size_t i = 0; i < kMaxLanes; ++i) f.StartCall();
  f.StartWaitingCall();
  EXPECT_EQ(f.channel->Lanes(), kMaxLanes);
  try {
    f.channel->Call(std::make_shared<ByteStream>());
    ADD_FAILURE() << "a call past the bound went through";
  } catch (const RemoteCallError& e) {
    EXPECT_STREQ(e.what(), "remote call refused: 5 calls already wait on this connection (WIREX_MAX_CALLS)");
  }
  f.world.Open();
  f.JoinAll();
  EXPECT_EQ(f.replies.load(), static_cast<int>(kMaxLanes) + 1);
  EXPECT_TRUE(f.channel->Call(std::make_shared<ByteStream>()));
}

TEST(LaneChannelTest, OneLaneLostClosesEveryLane) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.StartCall();
  ASSERT_EQ(f.lanes.size(), 3u);
  {
    std::lock_guard<std::mutex> lock(f.world.mutex);
    f.lanes[1].lose = true;
  }
  f.world.Open();
  f.JoinAll();
  EXPECT_LE(f.replies.load(), 2);
  std::lock_guard<std::mutex> lock(f.world.mutex);
  for (const Record& lane : f.lanes) EXPECT_EQ(lane.closes, 1);
}

// A call its lane gave up alone (its scope passed) returns empty and closes
// nothing: the next call goes through.
TEST(LaneChannelTest, ACallGivenUpAloneLeavesTheConnectionOpen) {
  Fixture f;
  f.world.Open();
  {
    std::lock_guard<std::mutex> lock(f.world.mutex);
    f.lanes[0].giveUp = true;
  }
  EXPECT_EQ(f.channel->Call(std::make_shared<ByteStream>()), nullptr);
  EXPECT_TRUE(f.channel->StillOpen());
  {
    std::lock_guard<std::mutex> lock(f.world.mutex);
    EXPECT_EQ(f.lanes[0].closes, 0);
    f.lanes[0].giveUp = false;
  }
  EXPECT_TRUE(f.channel->Call(std::make_shared<ByteStream>()));
}

TEST(LaneChannelTest, ALaneOpenedAfterTheCloseIsClosedUnused) {
  Fixture f;
  f.StartCall();
  f.world.holdOpen = true;
  std::thread opener([&] { EXPECT_FALSE(f.channel->Call(std::make_shared<ByteStream>())); });
  ASSERT_TRUE(f.world.WaitFor([&] { return f.world.opens == 1; }));
  f.channel->Close();
  {
    std::lock_guard<std::mutex> lock(f.world.mutex);
    f.world.holdOpen = false;
    f.world.changed.notify_all();
  }
  opener.join();
  f.JoinAll();
  EXPECT_EQ(f.channel->Lanes(), 1u);
  std::lock_guard<std::mutex> lock(f.world.mutex);
  ASSERT_EQ(f.lanes.size(), 2u);
  EXPECT_EQ(f.lanes[1].closes, 1);
  EXPECT_EQ(f.lanes[1].calls, 0);
  EXPECT_EQ(f.lanes[0].closes, 1);
}

}  // namespace
