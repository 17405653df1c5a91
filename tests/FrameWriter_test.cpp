// Frames written from many threads to one data connection: each leaves
// whole and unmixed; those written while another thread writes leave
// together in one write after it; a failed write fails that writer and
// every later one, and drops what was left to it.
#include "wire/FrameWriter.h"

#include <gtest/gtest.h>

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

TEST(FrameWriterTest, FramesWrittenMeanwhileLeaveTogetherAfterTheWriterAtWork) {
  HeldConnection connection;
  FrameWriter writer(connection);
  connection.Hold();
  std::thread first([&] {
    auto body = Body(3, 0xA0);
    EXPECT_TRUE(writer.Write(FrameKind::kReply, 1, *body));
  });
  connection.WaitUntilEntered();
  // The connection is busy: these return at once, their frames left behind.
  for (std::uint32_t id = 2; id <= 5; ++id) {
    auto body = Body(id, static_cast<std::uint8_t>(0xA0 + id));
    EXPECT_TRUE(writer.Write(FrameKind::kReply, id, *body));
  }
  connection.Release(false);
  first.join();

  const auto writes = connection.Writes();
  ASSERT_EQ(writes.size(), 2u) << "the first frame in place, then the four left to it in one write";
  ASSERT_EQ(Frames(writes[0]).size(), 1u);
  const auto later = Frames(writes[1]);
  ASSERT_EQ(later.size(), 4u);
  for (std::uint32_t i = 0; i < later.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(later[i].first.callId, i + 2);
    EXPECT_EQ(later[i].second, std::vector<std::uint8_t>(i + 2, static_cast<std::uint8_t>(0xA2 + i)));
  }
}

TEST(FrameWriterTest, ALargeFrameWaitsItsTurnAndLeavesInPlace) {
  HeldConnection connection;
  FrameWriter writer(connection);
  connection.Hold();
  std::thread first([&] {
    auto body = Body(1, 1);
    EXPECT_TRUE(writer.Write(FrameKind::kReply, 1, *body));
  });
  connection.WaitUntilEntered();
  bool written = false;
  std::thread large([&] {
    auto body = Body(FrameWriter::kCopyBytes + 1, 2);
    written = writer.Write(FrameKind::kReply, 2, *body);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(connection.Writes().size(), 1u) << "a large frame is not copied: it waits";
  connection.Release(false);
  first.join();
  large.join();
  EXPECT_TRUE(written);
  const auto writes = connection.Writes();
  ASSERT_EQ(writes.size(), 2u);
  const auto frames = Frames(writes[1]);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].second.size(), FrameWriter::kCopyBytes + 1);
}

TEST(FrameWriterTest, AFailedWriteFailsItsWriterAndEveryLaterOne) {
  HeldConnection connection;
  FrameWriter writer(connection);
  connection.Hold();
  bool firstWritten = true;
  std::thread first([&] {
    auto body = Body(1, 1);
    firstWritten = writer.Write(FrameKind::kReply, 1, *body);
  });
  connection.WaitUntilEntered();
  auto left = Body(1, 2);
  EXPECT_TRUE(writer.Write(FrameKind::kReply, 2, *left)) << "left to the writer at work";
  connection.Release(true);
  first.join();
  EXPECT_FALSE(firstWritten);
  auto later = Body(1, 3);
  EXPECT_FALSE(writer.Write(FrameKind::kReply, 3, *later));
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
