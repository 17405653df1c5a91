#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "wire/Frame.h"
#include "wire/InternalApi.h"

namespace brix::corekit::wirex {

// Writes frames to one data connection from any number of threads, one
// frame never interleaved with another, with as few writes and waits as
// threads allow. A thread that finds the connection free writes its frame
// in place, as Frame::Write does. The first thread to find another one
// writing waits its turn; those that come while it waits leave a copy of
// their frame (a small one: at most kCopyBytes) for the writer at work,
// which writes everything left to it in one write before it returns, and
// go on at once instead of waiting; larger frames, and small ones once
// kPendingBytes wait, take their turn.
//
// So the many small calls (or replies) of threads that share a connection
// leave in a few writes, and a thread alone writes exactly as before: one
// write per frame, nothing copied.
// Thread-safe. The data connection must outlive the writer.
class WIREX_INTERNAL_API FrameWriter {
 public:
  static constexpr std::size_t kCopyBytes = 1024;
  static constexpr std::size_t kPendingBytes = 64 * 1024;

  explicit FrameWriter(Ipc::DataConnection& dataConnection) : dataConnection_(dataConnection) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // True when the frame was written, or left to the writer at work, which
  // writes it before it returns; a frame so left that then fails to go out
  // is lost with the connection, which that writer learns (its Write
  // returns false) and gives up. False when the connection failed (in this
  // write or an earlier one) or the body is too large to be framed: every
  // later Write returns false as well.
  bool Write(FrameKind kind, std::uint32_t callId, ByteStream& body);

  // The threads waiting for their turn at this moment: what a test waits
  // for before the next writer comes, since whether that one leaves a copy
  // or waits depends on it.
  int Waiting();

 private:
  // Writes what other threads left meanwhile, then hands the connection
  // back. Called and returns with `lock` held; writes with it released.
  bool Drain(std::unique_lock<std::mutex>& lock, bool ok);

  Ipc::DataConnection& dataConnection_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable free_;
  bool writing_ = false;
  bool failed_ = false;
  int waiting_ = 0;  // threads waiting for their turn
  // Frames left for the writer at work, whole and in order.
  std::vector<std::uint8_t> pending_;
  // The writer's: what it writes from while others fill pending_.
  std::vector<std::uint8_t> sending_;
};

}  // namespace brix::corekit::wirex
