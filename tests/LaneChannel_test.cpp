// A connection's lanes: a caller alone keeps to the first; callers at once
// each get a lane of their own, opened one at a time up to the bound, and
// share once no more can be had; the calls bound covers the whole
// connection; one lane lost closes them all; a lane opened after the close
// is closed unused.
#include "client/LaneChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/RemoteCallError.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::Channel;
using brix::corekit::wirex::LaneChannel;
using brix::corekit::wirex::RemoteCallError;
using namespace std::chrono_literals;

// A copy: the bound itself is not exported from the DLL to be taken by reference.
constexpr std::size_t kMaxLanes = LaneChannel::kMaxLanes;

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
};

class FakeLane final : public Channel {
 public:
  FakeLane(World& world, Record& record) : world_(world), r_(record) {}

  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>&) override {
    std::unique_lock<std::mutex> lock(world_.mutex);
    ++r_.calls;
    ++world_.inside;
    world_.changed.notify_all();
    world_.changed.wait(lock, [&] { return world_.open || r_.closed; });
    --world_.inside;
    if (r_.closed || r_.lose) return nullptr;
    return std::make_shared<ByteStream>();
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

struct Fixture {
  explicit Fixture(std::size_t maxCalls = 1024) {
    auto first = std::make_unique<FakeLane>(world, lanes.emplace_back());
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
        maxCalls);
  }
  ~Fixture() {
    world.Open();
    for (auto& thread : threads) thread.join();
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

TEST(LaneChannelTest, ACallerAloneKeepsToTheFirstLane) {
  Fixture f;
  f.world.Open();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f.channel->Call(std::make_shared<ByteStream>()));
  EXPECT_EQ(f.world.opens, 0);
  EXPECT_EQ(f.channel->Lanes(), 1u);
  EXPECT_EQ(f.lanes[0].calls, 100);
}

TEST(LaneChannelTest, CallersAtOnceGetLanesOfTheirOwnUpToTheBoundThenShare) {
  Fixture f;
  const int callers = static_cast<int>(kMaxLanes) + 4;
  for (int i = 0; i < callers; ++i) f.StartCall();
  EXPECT_EQ(f.world.opens, static_cast<int>(kMaxLanes) - 1);
  ASSERT_EQ(f.channel->Lanes(), kMaxLanes);
  {
    std::lock_guard<std::mutex> lock(f.world.mutex);
    int shared = 0;
    for (const Record& lane : f.lanes) {
      EXPECT_GE(lane.calls, 1);
      shared += lane.calls - 1;
    }
    EXPECT_EQ(shared, 4);
  }
  f.world.Open();
  f.JoinAll();
  EXPECT_EQ(f.replies.load(), callers);
}

TEST(LaneChannelTest, ALaneThatCannotBeOpenedIsNotAskedForAgain) {
  Fixture f;
  f.world.refuse = true;
  for (int i = 0; i < 4; ++i) f.StartCall();
  EXPECT_EQ(f.world.opens, 1);
  EXPECT_EQ(f.channel->Lanes(), 1u);
  EXPECT_EQ(f.lanes[0].calls, 4);
  f.world.Open();
  f.JoinAll();
  EXPECT_EQ(f.replies.load(), 4);
}

TEST(LaneChannelTest, TheCallsBoundCoversEveryLane) {
  Fixture f(3);
  for (int i = 0; i < 3; ++i) f.StartCall();
  EXPECT_EQ(f.channel->Lanes(), 3u);
  try {
    f.channel->Call(std::make_shared<ByteStream>());
    ADD_FAILURE() << "a fourth call went through";
  } catch (const RemoteCallError& e) {
    EXPECT_STREQ(e.what(), "remote call refused: 3 calls already wait on this connection (WIREX_MAX_CALLS)");
  }
  f.world.Open();
  f.JoinAll();
  EXPECT_EQ(f.replies.load(), 3);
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
