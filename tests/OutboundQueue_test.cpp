// The server's outbound queue over a real socketpair whose reader has not
// read yet: writes never wait, the frames of every writer leave whole and
// in order once the reader drains, the wait's deadline covers the bytes
// that joined it, and a failed data connection fails every later write.
// On Windows the same over a named pipe tied to a completion port, as the
// server's loop ties it: a reply the pipe does not take at once stays in
// flight, its completion writes what waits next, and a write cancelled or
// failed while in flight fails the queue.

#include "host/OutboundQueue.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include "TransportPair.h"
#include "transport/windows/PipeDataConnection.h"
#include "wire/WindowsApi.h"
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/posix/UnixDataConnection.h"
#endif

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"

namespace brix::corekit::wirex {
namespace {

using Clock = std::chrono::steady_clock;

// A frame body of `size` bytes, each the call id's low byte.
std::unique_ptr<ByteStream> Body(std::size_t size, std::uint32_t callId) {
  auto body = std::make_unique<ByteStream>(static_cast<unsigned>(size));
  std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(callId));
  body->Write(bytes.data(), static_cast<unsigned>(size));
  return body;
}

// The hook's calls, in order.
struct Hook {
  std::mutex mutex;
  std::vector<bool> calls;
  std::function<void(bool)> Fn() {
    return [this](bool want) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(want);
    };
  }
};

// Reads `writers` x `frames` frames of `bodySize` from `peer`, checking that
// each writer's frames come whole and in order.
void ReadInOrder(LocalDataConnection& peer, std::uint32_t writers, std::uint32_t frames, std::size_t bodySize) {
  std::vector<std::uint32_t> next(writers, 0);
  for (std::uint32_t n = 0; n < writers * frames; ++n) {
    std::uint8_t header[9];
    ASSERT_TRUE(peer.ReadExact(header, sizeof header));
    const std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | std::uint32_t{header[3]} << 24;
    const std::uint32_t callId = header[5] | header[6] << 8 | header[7] << 16 | std::uint32_t{header[8]} << 24;
    ASSERT_EQ(length, 5 + bodySize) << "frame " << n;
    std::vector<std::uint8_t> body(bodySize);
    ASSERT_TRUE(peer.ReadExact(body.data(), body.size()));
    const std::uint32_t writer = callId >> 16;
    ASSERT_LT(writer, writers);
    EXPECT_EQ(callId & 0xFFFF, next[writer]++) << "writer " << writer << "'s frames out of order";
    EXPECT_EQ(body, std::vector<std::uint8_t>(bodySize, static_cast<std::uint8_t>(callId)));
  }
  EXPECT_EQ(next, std::vector<std::uint32_t>(writers, frames));
}

#ifndef _WIN32
struct Link {
  Link() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = std::make_shared<UnixDataConnection>(fds[0]);
    peer = std::make_shared<UnixDataConnection>(fds[1]);
  }
  std::shared_ptr<UnixDataConnection> server;
  std::shared_ptr<UnixDataConnection> peer;
};

TEST(OutboundQueueTest, WritersNeverWaitAndTheirFramesLeaveWholeAndInOrder) {
  Link link;
  OutboundQueue queue(*link.server);
  Hook hook;
  queue.SetWritableHook(hook.Fn());
  queue.BoundWrites(10000);
  // Four writers, 300 frames of 3 KiB each: far more than the socket holds,
  // and nobody reads yet.
  constexpr std::uint32_t kWriters = 4;
  constexpr std::uint32_t kFrames = 300;
  constexpr std::size_t kBody = 3 * 1024;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        const std::uint32_t callId = w << 16 | i;
        auto body = Body(kBody, callId);
        if (!queue.Write(FrameKind::kReply, callId, *body)) ++failed;
      }
    });
  }
  for (auto& writer : writers) writer.join();  // none waited for the peer
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(queue.Waiting());
  EXPECT_GT(queue.Queued(), std::size_t{0});
  {
    std::lock_guard<std::mutex> lock(hook.mutex);
    EXPECT_EQ(hook.calls, std::vector<bool>{true});
  }

  // The peer reads everything while the queue is flushed whenever the socket
  // has room, as the loop does on EPOLLOUT.
  std::atomic<bool> readAll{false};
  std::thread reader([&] {
    ReadInOrder(*link.peer, kWriters, kFrames, kBody);
    readAll = true;
  });
  while (!readAll.load() && queue.Queued() != 0) {
    pollfd p{link.server->Fd(), POLLOUT, 0};
    ::poll(&p, 1, 100);
    ASSERT_NE(queue.Flush(), OutboundQueue::Flushed::kFailed);
  }
  reader.join();
  EXPECT_EQ(queue.Queued(), std::size_t{0});
  EXPECT_FALSE(queue.Waiting());
  std::lock_guard<std::mutex> lock(hook.mutex);
  EXPECT_EQ(hook.calls, (std::vector<bool>{true, false}));
}

TEST(OutboundQueueTest, AWaitIsOverdueOnceItsBoundAndTheBytesThatJoinedItHavePassed) {
  Link link;
  OutboundQueue queue(*link.server);
  Hook hook;
  queue.SetWritableHook(hook.Fn());
  constexpr int kBoundMs = 200;
  queue.BoundWrites(kBoundMs);
  // The socket holds at most 64 KiB of the 1 MiB frame (the kernel doubles
  // the 16 KiB asked): its wait starts with 960 to 1,024 ms for the rest.
  const int sendBuffer = 16 * 1024;
  ASSERT_EQ(::setsockopt(link.server->Fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  const auto before = Clock::now();
  auto large = Body(std::size_t{1} << 20, 1);
  ASSERT_TRUE(queue.Write(FrameKind::kReply, 1, *large));
  const auto after = Clock::now();
  ASSERT_TRUE(queue.Waiting());
  // 200 replies of 13 bytes join it: 3 ms more, not a millisecond per reply
  // rounded up from each.
  for (std::uint32_t i = 0; i < 200; ++i) {
    auto small = Body(4, 2 + i);
    ASSERT_TRUE(queue.Write(FrameKind::kReply, 2 + i, *small));
  }
  using std::chrono::milliseconds;
  EXPECT_FALSE(queue.Overdue(before + milliseconds(kBoundMs + 1024 - 64 - 1)));
  EXPECT_TRUE(queue.Overdue(after + milliseconds(kBoundMs + 1024 + 3 + 1)));

  // Once the peer is gone the queue fails, and so does every later write.
  link.peer.reset();
  EXPECT_EQ(queue.Flush(), OutboundQueue::Flushed::kFailed);
  EXPECT_FALSE(queue.Waiting());
  EXPECT_EQ(queue.Queued(), std::size_t{0});
  auto late = Body(10, 9);
  EXPECT_FALSE(queue.Write(FrameKind::kReply, 9, *late));
}

#else
// A pipe pair whose server end is tied to a completion port, and a thread
// that hands each completion to the queue, as the server's loop does.
struct PortLink {
  PortLink() : pair(vpbc_test::MakeTransportPair()) {
    port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    pipe = dynamic_cast<PipeDataConnection*>(pair.server.get());
    unsigned long error = 0;
    attached = port != nullptr && pipe != nullptr && pipe->AttachToPort(port, 1, error);
    queue = std::make_unique<OutboundQueue>(*pair.server);
    queue->SetWritableHook(hook.Fn());
    queue->BoundWrites(10000);
    completer = std::thread([this] {
      for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = ::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
        if (overlapped == nullptr) return;
        pipe->EndWrite();
        if (queue->Completed(ok != FALSE, bytes) == OutboundQueue::Flushed::kFailed) ++failures;
      }
    });
  }
  ~PortLink() {
    // A write still in flight is cancelled, and its completion taken, before
    // its OVERLAPPED and bytes go.
    pair.server->Shutdown();
    for (int i = 0; i < 3000 && queue->Waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::PostQueuedCompletionStatus(port, 0, 0, nullptr);
    completer.join();
    queue.reset();
    ::CloseHandle(port);
  }
  // Until the queue has no write in flight nor bytes waiting.
  bool Settles() {
    for (int i = 0; i < 3000 && queue->Waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !queue->Waiting();
  }
  vpbc_test::TransportPair pair;
  PipeDataConnection* pipe = nullptr;
  HANDLE port = nullptr;
  bool attached = false;
  Hook hook;
  std::unique_ptr<OutboundQueue> queue;
  std::atomic<int> failures{0};
  std::thread completer;
};

TEST(OutboundQueueTest, OverAPipeWritesStayInFlightAndTheirFramesLeaveWholeAndInOrder) {
  PortLink link;
  ASSERT_TRUE(link.attached);
  // Four writers, 300 frames of 3 KiB each, far more than the pipe holds,
  // and nobody reads yet; half keep their bodies for the queue (a reply's),
  // half lend them (a text's).
  constexpr std::uint32_t kWriters = 4;
  constexpr std::uint32_t kFrames = 300;
  constexpr std::size_t kBody = 3 * 1024;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        const std::uint32_t callId = w << 16 | i;
        std::shared_ptr<ByteStream> body = Body(kBody, callId);
        const bool ok = w % 2 == 0 ? link.queue->Write(FrameKind::kReply, callId, body)
                                   : link.queue->Write(FrameKind::kReply, callId, *body);
        if (!ok) ++failed;
      }
    });
  }
  for (auto& writer : writers) writer.join();  // none waited for the peer
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(link.queue->Waiting());
  EXPECT_GT(link.queue->Queued(), vpbc_test::kUnreadRoom);

  // The peer reads everything; the completions alone send it on.
  ReadInOrder(*link.pair.client, kWriters, kFrames, kBody);
  ASSERT_TRUE(link.Settles());
  EXPECT_EQ(link.queue->Queued(), std::size_t{0});
  EXPECT_EQ(link.failures.load(), 0);
  std::lock_guard<std::mutex> lock(link.hook.mutex);
  EXPECT_EQ(link.hook.calls, (std::vector<bool>{true, false}));
}

TEST(OutboundQueueTest, OverAPipeAWriteInFlightThatFailsOrIsCancelledFailsTheQueue) {
  struct Case {
    const char* name;
    std::function<void(PortLink&)> end;
  };
  const Case cases[] = {
      {"the peer goes", [](PortLink& link) { link.pair.client.reset(); }},
      {"the server's end is shut down", [](PortLink& link) { link.pair.server->Shutdown(); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    PortLink link;
    ASSERT_TRUE(link.attached);
    // 1 MiB that the pipe cannot hold while nobody reads: in flight.
    std::shared_ptr<ByteStream> large = Body(std::size_t{1} << 20, 1);
    ASSERT_TRUE(link.queue->Write(FrameKind::kReply, 1, large));
    ASSERT_TRUE(link.queue->Waiting());
    auto small = Body(10, 2);
    ASSERT_TRUE(link.queue->Write(FrameKind::kReply, 2, *small));
    row.end(link);
    ASSERT_TRUE(link.Settles());
    EXPECT_EQ(link.failures.load(), 1);
    EXPECT_EQ(link.queue->Queued(), std::size_t{0});
    auto late = Body(10, 9);
    EXPECT_FALSE(link.queue->Write(FrameKind::kReply, 9, *late));
  }
}
#endif

}  // namespace
}  // namespace brix::corekit::wirex
