#include "host/OutboundQueue.h"

#include <utility>

#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "host/WorkerPool.h"
#include "transport/LocalDataConnection.h"

namespace brix::corekit::wirex {

OutboundQueue::OutboundQueue(LocalDataConnection& dataConnection) : dataConnection_(dataConnection) {}

bool OutboundQueue::Send(const std::uint8_t* data, std::size_t size, std::size_t& sent) {
  // Without a hook nobody would flush what stays: the send goes whole.
  if (writable_) return dataConnection_.SendSome(data, size, sent);
  sent = 0;
  bool ok = false;
  {
    // This write may wait on the peer (within its bound): no reason for the
    // pool to grow.
    WorkerPool::PeerWait peerWait;
    ok = dataConnection_.WriteAll(data, size);
  }
  if (!ok) return false;
  sent = size;
  return true;
}

void OutboundQueue::Ask(bool want) {
  if (asked_ == want || !writable_) return;
  asked_ = want;
  writable_(want);
}

void OutboundQueue::Append(const std::uint8_t* frame, std::size_t size) {
  queue_.insert(queue_.end(), frame, frame + size);
  queued_.fetch_add(size);
  if (deadline_.load(std::memory_order_relaxed) != 0) {
    // A frame that joins the wait would have had a write of its own: 1 ms
    // per KiB more, counted over all the bytes that joined (a small reply
    // adds its share, not a whole millisecond).
    joined_ += size;
    deadline_.store(LocalDataConnection::WriteDeadline(waitStart_, boundMs_, joined_).time_since_epoch().count(),
                    std::memory_order_release);
  }
}

void OutboundQueue::PutBack(const std::uint8_t* rest, std::size_t size) {
  queue_.insert(queue_.begin(), rest, rest + size);
  waiting_ = true;
  // The wait's start (a Flush that leaves bytes again goes on with the
  // wait's deadline): the one clock read of a write, and only when the peer
  // has no room for it.
  if (boundMs_ > 0 && deadline_.load(std::memory_order_relaxed) == 0) {
    waitStart_ = Clock::now();
    joined_ = queue_.size();
    deadline_.store(LocalDataConnection::WriteDeadline(waitStart_, boundMs_, joined_).time_since_epoch().count(),
                    std::memory_order_release);
  }
}

void OutboundQueue::StartWait() {
  if (boundMs_ <= 0 || deadline_.load(std::memory_order_relaxed) != 0) return;
  waitStart_ = Clock::now();
  joined_ = queued_.load();
  deadline_.store(LocalDataConnection::WriteDeadline(waitStart_, boundMs_, joined_).time_since_epoch().count(),
                  std::memory_order_release);
}

void OutboundQueue::Fail() {
  failed_ = true;
  waiting_ = false;
  queue_.clear();
  queue_.shrink_to_fit();
  queued_.store(0);
  deadline_.store(0, std::memory_order_release);
  Ask(false);
}

bool OutboundQueue::Write(FrameKind kind, std::uint32_t callId, const std::shared_ptr<ByteStream>& body) {
  if (!body || !writable_ || !dataConnection_.CompletesSends()) {
    ByteStream empty;
    return Write(kind, callId, body ? *body : empty);
  }
  std::size_t size = 0;
  const std::uint8_t* frame = Frame::Seal(kind, callId, *body, size);
  if (frame == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return false;
  return WriteInFlight(frame, size, &body);
}

bool OutboundQueue::WriteInFlight(const std::uint8_t* frame, std::size_t size,
                                  const std::shared_ptr<ByteStream>* body) {
  // Behind the write in flight or what waits: the completion's Pump takes it
  // along. A frame the queue cannot keep is written from a copy.
  if (inFlight_ || !queue_.empty() || body == nullptr) {
    Append(frame, size);
    return Pump();
  }
  bool pending = false;
  if (!Start(frame, size, false, pending)) return false;
  if (pending) {
    inFlightBody_ = *body;
    Ask(true);
  }
  return true;
}

bool OutboundQueue::Start(const std::uint8_t* data, std::size_t size, bool counted, bool& pending) {
  pending = false;
  while (size != 0) {
    std::size_t taken = 0;
    switch (dataConnection_.StartSend(data, size, taken)) {
      case LocalDataConnection::Started::kFailed:
        Fail();
        return false;
      case LocalDataConnection::Started::kPending:
        pending = true;
        inFlight_ = true;
        inFlightData_ = data;
        inFlightBytes_ = taken;
        // The rest goes first once the write completes; the bytes in flight
        // count as waiting until then.
        if (size > taken) queue_.insert(queue_.begin(), data + taken, data + size);
        if (!counted) queued_.fetch_add(size);
        StartWait();
        return true;
      case LocalDataConnection::Started::kDone:
        if (counted) queued_.fetch_sub(taken);
        data += taken;
        size -= taken;
        break;
    }
  }
  return true;
}

bool OutboundQueue::Pump() {
  while (!inFlight_ && !queue_.empty()) {
    sendBuffer_.swap(queue_);
    bool pending = false;
    const bool ok = Start(sendBuffer_.data(), sendBuffer_.size(), true, pending);
    // The bytes in flight stay where they are: a swap moves no element.
    if (ok && pending) inFlightBuffer_.swap(sendBuffer_);
    sendBuffer_.clear();
    if (!ok) return false;
  }
  if (inFlight_) {
    Ask(true);
    return true;
  }
  // Empty: the wait is over.
  deadline_.store(0, std::memory_order_release);
  if (queue_.capacity() > kMaxQueuedBytes / 16) {
    std::vector<std::uint8_t>().swap(queue_);
    std::vector<std::uint8_t>().swap(sendBuffer_);
  }
  Ask(false);
  return true;
}

OutboundQueue::Flushed OutboundQueue::Completed(bool ok, std::size_t bytes) {
  // The bytes of the write that ended, freed once the lock is released.
  std::shared_ptr<ByteStream> body;
  std::vector<std::uint8_t> buffer;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!inFlight_) return failed_ ? Flushed::kFailed : Flushed::kDrained;
  inFlight_ = false;
  body.swap(inFlightBody_);
  buffer.swap(inFlightBuffer_);
  if (failed_) return Flushed::kFailed;
  if (!ok) {
    Fail();
    return Flushed::kFailed;
  }
  // A write that moved less than it was given: the rest goes first.
  if (bytes < inFlightBytes_) {
    queue_.insert(queue_.begin(), inFlightData_ + bytes, inFlightData_ + inFlightBytes_);
  } else {
    bytes = inFlightBytes_;
  }
  queued_.fetch_sub(bytes);
  inFlightData_ = nullptr;
  inFlightBytes_ = 0;
  if (!Pump()) return Flushed::kFailed;
  return inFlight_ ? Flushed::kWaiting : Flushed::kDrained;
}

bool OutboundQueue::Write(FrameKind kind, std::uint32_t callId, ByteStream& body) {
  std::size_t size = 0;
  const std::uint8_t* frame = Frame::Seal(kind, callId, body, size);
  if (frame == nullptr) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (failed_) return false;
  if (writable_ && dataConnection_.CompletesSends()) return WriteInFlight(frame, size, nullptr);
  if (sending_ || waiting_) {
    // Behind what is being sent or waits: the sender, or the next Flush,
    // takes it along.
    Append(frame, size);
    return true;
  }
  sending_ = true;
  lock.unlock();
  std::size_t sent = 0;
  const bool ok = Send(frame, size, sent);
  lock.lock();
  if (ok && sent < size) {
    queued_.fetch_add(size - sent);
    PutBack(frame + sent, size - sent);
  }
  return Drain(lock, ok);
}

bool OutboundQueue::Drain(std::unique_lock<std::mutex>& lock, bool ok) {
  while (ok && !waiting_ && !queue_.empty()) {
    sendBuffer_.swap(queue_);
    lock.unlock();
    std::size_t sent = 0;
    ok = Send(sendBuffer_.data(), sendBuffer_.size(), sent);
    lock.lock();
    if (ok) {
      queued_.fetch_sub(sent);
      if (sent < sendBuffer_.size()) PutBack(sendBuffer_.data() + sent, sendBuffer_.size() - sent);
    }
    sendBuffer_.clear();
  }
  sending_ = false;
  if (!ok) {
    failed_ = true;
    waiting_ = false;
    queue_.clear();
    queue_.shrink_to_fit();
    queued_.store(0);
    deadline_.store(0, std::memory_order_release);
    Ask(false);
    return false;
  }
  if (!waiting_) {
    // Empty: the wait is over.
    deadline_.store(0, std::memory_order_release);
    // What a peer that took its time made the queue hold goes back.
    if (queue_.capacity() > kMaxQueuedBytes / 16) {
      std::vector<std::uint8_t>().swap(queue_);
      std::vector<std::uint8_t>().swap(sendBuffer_);
    }
  }
  Ask(waiting_);
  return true;
}

OutboundQueue::Flushed OutboundQueue::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (failed_) return Flushed::kFailed;
  // A write in flight: its completion sends on.
  if (inFlight_) return Flushed::kWaiting;
  // Another thread sends (and sends on what waits); or nothing waits.
  if (sending_ || !waiting_) return Flushed::kDrained;
  // The wait's deadline stays until the queue is empty.
  waiting_ = false;
  sending_ = true;
  if (!Drain(lock, true)) return Flushed::kFailed;
  return waiting_ ? Flushed::kWaiting : Flushed::kDrained;
}

bool OutboundQueue::Overdue(Clock::time_point now) const {
  const Clock::rep deadline = deadline_.load(std::memory_order_acquire);
  return deadline != 0 && now.time_since_epoch().count() >= deadline;
}

}  // namespace brix::corekit::wirex
