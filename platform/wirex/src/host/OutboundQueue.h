#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"
#include "core/Internal.h"
#include "wire/Frame.h"

namespace brix::corekit::wirex {

class LocalDataConnection;

// The replies of one server data connection on their way out, so that no
// worker ever waits for the peer to take them. A worker that finds the
// connection free sends its frame at once, in place (no copy, no clock),
// without blocking; what the socket does not take then, and every frame
// written while another thread sends or while bytes wait, is copied to the
// queue, in order, and the worker goes on. While bytes wait the loop is asked
// (the writable hook) to say when the peer takes more (Flush).
//
// The bytes waiting are bounded by time, not by count: from the moment the
// queue first has to wait, it must drain within the write bound plus 1 ms per
// KiB waiting then, each frame queued meanwhile adding 1 ms per KiB of its
// own, however little the peer takes in between (Overdue). Their count is
// what the session bounds its reading by (Queued, kMaxQueuedBytes).
//
// A data connection whose sends the loop completes (a Windows pipe tied to
// the loop's completion port, LocalDataConnection::CompletesSends) is written
// with overlapped writes, one in flight at a time: a worker that finds the
// connection free starts its frame's write from the frame itself (no copy,
// no clock); when the pipe completes it at once the worker goes on as after
// a send that went whole, else the write stays in flight and its bytes with
// it (the body, kept by the queue, or the queue's own buffer) while the wait
// starts as for bytes that did not fit; its completion (Completed, from the
// loop) starts the write of what waits next. Such a write is started with
// the queue's lock held: it never waits, and so its completion always finds
// the queue knowing of it.
//
// A data connection that cannot send without blocking (an unattached pipe,
// a test's fake) is written by the worker itself, bounded as its
// BoundWrites says; the others still never wait behind it: they leave their
// copies. Thread-safe. The data connection must outlive the queue.
class WIREX_INTERNAL_API OutboundQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Past this many bytes waiting, a session stops reading its peer, and
  // reads on once no more than kResumeQueuedBytes wait: the peer that does
  // not take its replies makes the server hold about this much for it, plus
  // the replies of the calls it had in flight then.
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;
  static constexpr std::size_t kResumeQueuedBytes = kMaxQueuedBytes / 2;

  enum class Flushed { kDrained, kWaiting, kFailed };

  explicit OutboundQueue(LocalDataConnection& dataConnection);
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Before the first Write. `hook(true)`: the queue waits, call Flush once
  // the data connection takes more; `hook(false)`: it drained, no more
  // calls needed. Called on the thread that wrote or flushed, with the
  // queue's lock held, so that the calls come in
  // the order of the queue's states: it must not call back into the queue.
  // Without a hook every send blocks until it is done, as the data
  // connection's WriteAll does.
  void SetWritableHook(std::function<void(bool)> hook) { writable_ = std::move(hook); }
  // The bound on each wait to drain (see the class comment), in ms; 0
  // waits without bound. Before the first Write.
  void BoundWrites(int timeoutMs) { boundMs_ = timeoutMs < 0 ? 0 : timeoutMs; }

  // Sends the frame now or queues it behind those waiting. False when the
  // data connection failed (in this write or an earlier one) or the body
  // cannot be framed: every later Write fails as well.
  bool Write(FrameKind kind, std::uint32_t callId, ByteStream& body);
  // The same for a body the queue may keep: a write left in flight from it
  // holds it until its completion instead of a copy.
  bool Write(FrameKind kind, std::uint32_t callId, const std::shared_ptr<ByteStream>& body);
  // From the loop, when the data connection takes more: sends what waits,
  // as much as it takes now.
  Flushed Flush();
  // From the loop, when the write left in flight (CompletesSends) is over:
  // `ok` with the `bytes` it moved, or failed or cancelled. Starts the next.
  Flushed Completed(bool ok, std::size_t bytes);

  // Bytes not yet taken by the data connection (queued, or being sent from
  // the queue). Any thread; sequentially consistent, so that a thread that
  // lowers it and then reads the session's count of calls, and one that
  // raises that count and then reads this, never both miss the other.
  std::size_t Queued() const { return queued_.load(); }
  // True once the bytes waiting have been waiting past their deadline.
  bool Overdue(Clock::time_point now) const;
  // Whether a wait's deadline runs now.
  bool Waiting() const { return deadline_.load(std::memory_order_acquire) != 0; }

 private:
  // Sends what it can of [data, data + size) and says how much went; false
  // when the data connection failed.
  bool Send(const std::uint8_t* data, std::size_t size, std::size_t& sent);
  // Sends what was queued while this thread held the sending, until the
  // queue is empty or the data connection takes no more. Called and returns
  // with `lock` held, sends with it released; hands the sending back.
  bool Drain(std::unique_lock<std::mutex>& lock, bool ok);
  // `rest` did not fit: it goes before whatever was queued meanwhile, and
  // the wait starts (its deadline, the hook). With mutex_ held.
  void PutBack(const std::uint8_t* rest, std::size_t size);
  void Append(const std::uint8_t* frame, std::size_t size);
  // Tells the hook whether the queue waits now, when that changed. With
  // mutex_ held.
  void Ask(bool want);
  // The wait's deadline starts, unless it runs already. With mutex_ held.
  void StartWait();
  // The data connection failed: nothing is sent any more. With mutex_ held.
  void Fail();
  // For a data connection that completes its sends: Write's part with the
  // lock held; `body` keeps the frame when its write stays in flight (else
  // a frame left waiting is copied to the queue).
  bool WriteInFlight(const std::uint8_t* frame, std::size_t size, const std::shared_ptr<ByteStream>* body);
  // Starts writes from [data, data + size) until one stays in flight or all
  // went; the rest of a write left in flight goes to the front of the queue.
  // `counted`: the bytes are in queued_ already (they come from the queue).
  // False when the data connection failed (Fail done). With mutex_ held.
  bool Start(const std::uint8_t* data, std::size_t size, bool counted, bool& pending);
  // Starts writes from the queue until one stays in flight or it is empty;
  // tells the hook when the wait is over. With mutex_ held.
  bool Pump();

  LocalDataConnection& dataConnection_;
  std::function<void(bool)> writable_;
  int boundMs_ = 0;

  std::atomic<std::size_t> queued_{0};
  // Clock ticks since its epoch when the bytes waiting must have gone; 0
  // while none wait for the peer. Read by the host's tick without mutex_.
  std::atomic<Clock::rep> deadline_{0};

  std::mutex mutex_;  // guards everything below
  bool sending_ = false;  // a thread sends, with mutex_ released
  bool waiting_ = false;  // the data connection took no more: Flush sends
  bool asked_ = false;    // the hook was last told true
  bool failed_ = false;
  // The wait's start and the bytes that joined it since (those waiting
  // then included): its deadline's terms.
  Clock::time_point waitStart_{};
  std::size_t joined_ = 0;
  // Bytes queued, whole frames in order (the first perhaps begun).
  std::vector<std::uint8_t> queue_;
  // The sender's: what it sends from while others fill queue_.
  std::vector<std::uint8_t> sendBuffer_;
  // The write in flight (CompletesSends): its bytes, which whichever of the
  // two below holds them keeps until Completed.
  bool inFlight_ = false;
  const std::uint8_t* inFlightData_ = nullptr;
  std::size_t inFlightBytes_ = 0;
  std::shared_ptr<ByteStream> inFlightBody_;
  std::vector<std::uint8_t> inFlightBuffer_;
};

}  // namespace brix::corekit::wirex
