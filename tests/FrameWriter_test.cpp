// Frames written from many threads to one data connection: each leaves
// whole and unmixed; those written while another thread writes leave
// together in one write after it; a failed write fails that writer and
// every later one, and drops what was left to it.
#include "wire/FrameWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "wire/Frame.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::Frame;
using brix::corekit::wirex::FrameHeader;
using brix::corekit::wirex::FrameKind;
using brix::corekit::wirex::FrameWriter;
using brix::corekit::wirex::ReadStatus;
namespace Ipc = brix::corekit::wirex::Ipc;

// Records each WriteAll; can hold the first one until released, and fail.
class HeldConnection final : public Ipc::DataConnection {
 public:
  bool WriteAll(const void* data, std::size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    writes_.emplace_back(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    return !fail_;
  }
  bool ReadExact(void*, std::size_t) override { return false; }
  void Shutdown() override {}
  std::string PeerDescription() const override { return "held"; }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Release(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    fail_ = fail;
    changed_.notify_all();
  }
  std::vector<std::vector<std::uint8_t>> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool fail_ = false;
  bool entered_ = false;
  std::vector<std::vector<std::uint8_t>> writes_;
};

std::unique_ptr<ByteStream> Body(std::size_t size, std::uint8_t fill) {
  auto body = std::make_unique<ByteStream>();
  std::uint8_t* into = body->Resize(size);
  std::memset(into, fill, size);
  return body;
}

// Returns once `count` threads wait their turn at `writer`; false (a
// failure, not a hang) if they never do.
bool UntilWaiting(FrameWriter& writer, int count) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writer.Waiting() != count) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// The frames in `bytes`, in order; fails the test on anything but whole frames.
std::vector<std::pair<FrameHeader, std::vector<std::uint8_t>>> Frames(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::pair<FrameHeader, std::vector<std::uint8_t>>> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    FrameHeader header{};
    std::size_t consumed = 0;
    EXPECT_EQ(Frame::Parse(bytes.data() + at, bytes.size() - at, 1 << 20, header, consumed), ReadStatus::kOk);
    if (consumed == 0) break;
    frames.emplace_back(header, std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(at) + 9,
                                                          bytes.begin() + static_cast<long>(at + consumed)));
    at += consumed;
  }
  return frames;
}

// While one thread writes, the first to come waits its turn and writes its
// own frame; those that come while it waits leave copies that go out in one
// write.
TEST(FrameWriterTest, FramesWrittenMeanwhileLeaveTogetherAfterTheWriterAtWork) {
  HeldConnection connection;
  FrameWriter writer(connection);
  connection.Hold();
  std::thread first([&] {
    auto body = Body(3, 0xA1);
    EXPECT_TRUE(writer.Write(FrameKind::kReply, 1, *body));
  });
  connection.WaitUntilEntered();
  std::thread second([&] {
    auto body = Body(2, 0xA2);
    EXPECT_TRUE(writer.Write(FrameKind::kReply, 2, *body));
  });
  ASSERT_TRUE(UntilWaiting(writer, 1));
  // With one waiting, the later ones leave copies and go on: they return
  // while the first is still held.
  std::vector<std::thread> later;
  for (std::uint32_t id = 3; id <= 5; ++id) {
    later.emplace_back([&writer, id] {
      auto body = Body(id, static_cast<std::uint8_t>(0xA0 + id));
      EXPECT_TRUE(writer.Write(FrameKind::kReply, id, *body));
    });
  }
  for (auto& thread : later) thread.join();
  EXPECT_EQ(connection.Writes().size(), 1u);
  connection.Release(false);
  first.join();
  second.join();

  const auto writes = connection.Writes();
  std::vector<std::uint32_t> ids;
  std::size_t most = 0;
  for (const auto& write : writes) {
    const auto frames = Frames(write);
    most = std::max(most, frames.size());
    for (const auto& frame : frames) {
      ids.push_back(frame.first.callId);
      EXPECT_EQ(frame.second, std::vector<std::uint8_t>(frame.first.callId == 1 ? 3 : frame.first.callId,
                                                        static_cast<std::uint8_t>(0xA0 + frame.first.callId)))
          << "frame " << frame.first.callId;
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_LE(writes.size(), 3u) << "the first, the waiter's own, and the copies in one write";
  EXPECT_EQ(most, 3u) << "the three that came while one waited leave together";
}

TEST(FrameWriterTest, ALargeFrameWaitsItsTurnAndLeavesInPlace) {
  HeldConnection connection;
  FrameWriter writer(connection);
  connection.Hold();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    auto body = Body(1, 1);
    EXPECT_TRUE(writer.Write(FrameKind::kReply, 1, *body));
  });
  connection.WaitUntilEntered();
  threads.emplace_back([&] {
    auto body = Body(1, 2);
    EXPECT_TRUE(writer.Write(FrameKind::kReply, 2, *body));
  });
  ASSERT_TRUE(UntilWaiting(writer, 1));
  threads.emplace_back([&] {
    auto body = Body(FrameWriter::kCopyBytes + 1, 3);
    EXPECT_TRUE(writer.Write(FrameKind::kReply, 3, *body));
  });
  ASSERT_TRUE(UntilWaiting(writer, 2)) << "a large frame is never left as a copy";
  EXPECT_EQ(connection.Writes().size(), 1u) << "neither is written while the first is";
  connection.Release(false);
  for (auto& thread : threads) thread.join();
  bool found = false;
  for (const auto& write : connection.Writes()) {
    const auto frames = Frames(write);
    for (const auto& frame : frames) {
      if (frame.first.callId != 3) continue;
      found = true;
      EXPECT_EQ(frames.size(), 1u) << "a large frame is not copied: it leaves in a write of its own";
      EXPECT_EQ(frame.second.size(), FrameWriter::kCopyBytes + 1);
    }
  }
  EXPECT_TRUE(found);
}

// What is left to the writer at work is bounded: once kPendingBytes of
// copies wait, a small frame too waits its turn instead of being copied.
TEST(FrameWriterTest, CopiesLeftToTheWriterAreBounded) {
  HeldConnection connection;
  FrameWriter writer(connection);
  connection.Hold();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    auto body = Body(1, 1);
    EXPECT_TRUE(writer.Write(FrameKind::kReply, 1, *body));
  });
  connection.WaitUntilEntered();
  threads.emplace_back([&] {
    auto body = Body(1, 2);
    EXPECT_TRUE(writer.Write(FrameKind::kReply, 2, *body));
  });
  ASSERT_TRUE(UntilWaiting(writer, 1));
  // Frames of kCopyBytes exactly, as many as the copies may hold: each is
  // left behind, so this thread is never held.
  const std::size_t body = FrameWriter::kCopyBytes - 9;
  const std::size_t fit = FrameWriter::kPendingBytes / FrameWriter::kCopyBytes;
  for (std::size_t i = 0; i < fit; ++i) {
    auto frame = Body(body, 3);
    ASSERT_TRUE(writer.Write(FrameKind::kReply, static_cast<std::uint32_t>(100 + i), *frame));
  }
  std::atomic<bool> returned{false};
  threads.emplace_back([&] {
    auto frame = Body(1, 4);
    EXPECT_TRUE(writer.Write(FrameKind::kReply, 99, *frame));
    returned = true;
  });
  ASSERT_TRUE(UntilWaiting(writer, 2)) << "past kPendingBytes a frame waits its turn";
  EXPECT_FALSE(returned.load());
  connection.Release(false);
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(returned.load());
  std::size_t frames = 0;
  for (const auto& write : connection.Writes()) frames += Frames(write).size();
  EXPECT_EQ(frames, fit + 3);
}

TEST(FrameWriterTest, AFailedWriteFailsItsWriterAndEveryLaterOne) {
  HeldConnection connection;
  FrameWriter writer(connection);
  connection.Hold();
  bool firstWritten = true;
  bool waiterWritten = true;
  bool leftWritten = false;
  std::thread first([&] {
    auto body = Body(1, 1);
    firstWritten = writer.Write(FrameKind::kReply, 1, *body);
  });
  connection.WaitUntilEntered();
  std::thread waiter([&] {
    auto body = Body(1, 2);
    waiterWritten = writer.Write(FrameKind::kReply, 2, *body);
  });
  ASSERT_TRUE(UntilWaiting(writer, 1));
  std::thread left([&] {
    auto body = Body(1, 3);
    leftWritten = writer.Write(FrameKind::kReply, 3, *body);
  });
  left.join();
  EXPECT_TRUE(leftWritten) << "left to the writer at work, which then fails: lost with the connection";
  connection.Release(true);
  first.join();
  waiter.join();
  EXPECT_FALSE(firstWritten);
  EXPECT_FALSE(waiterWritten) << "its turn comes after the failure";
  auto later = Body(1, 4);
  EXPECT_FALSE(writer.Write(FrameKind::kReply, 4, *later));
  EXPECT_EQ(connection.Writes().size(), 1u) << "nothing more goes to a failed connection";
}

// Many threads at once over a real stream: every frame arrives whole, once.
TEST(FrameWriterTest, ConcurrentWritersNeverMixTheirFrames) {
  HeldConnection connection;
  FrameWriter writer(connection);
  constexpr int kThreads = 8;
  constexpr int kFrames = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        auto body = Body(1 + static_cast<std::size_t>(i % 40), static_cast<std::uint8_t>(t));
        EXPECT_TRUE(writer.Write(FrameKind::kRequest, static_cast<std::uint32_t>(t * kFrames + i), *body));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<int> seen(kThreads * kFrames, 0);
  for (const auto& write : connection.Writes()) {
    for (const auto& frame : Frames(write)) {
      const std::uint32_t id = frame.first.callId;
      ASSERT_LT(id, seen.size());
      ++seen[id];
      EXPECT_EQ(frame.second, std::vector<std::uint8_t>(1 + (id % kFrames) % 40, static_cast<std::uint8_t>(id / kFrames)));
    }
  }
  for (std::size_t id = 0; id < seen.size(); ++id) ASSERT_EQ(seen[id], 1) << "frame " << id;
}

}  // namespace
