#include "wire/FrameWriter.h"

namespace brix::corekit::wirex {

bool FrameWriter::Write(FrameKind kind, std::uint32_t callId, ByteStream& body) {
  std::size_t size = 0;
  const std::uint8_t* frame = Frame::Seal(kind, callId, body, size);
  if (frame == nullptr) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (failed_) return false;
    if (!writing_) break;
    // The first thread to find the connection busy waits its turn and then
    // writes its own frame: a copy left to the writer at work would only
    // move that write onto the writer's thread. Those that come while one
    // already waits leave copies, which leave together in one write.
    if ((waiting_ != 0 || !pending_.empty()) && size <= kCopyBytes && pending_.size() + size <= kPendingBytes) {
      pending_.insert(pending_.end(), frame, frame + size);
      return true;
    }
    ++waiting_;
    free_.wait(lock);
    --waiting_;
  }
  writing_ = true;
  lock.unlock();
  const bool ok = dataConnection_.WriteAll(frame, size);
  lock.lock();
  return Drain(lock, ok);
}

int FrameWriter::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

bool FrameWriter::Drain(std::unique_lock<std::mutex>& lock, bool ok) {
  while (ok && !pending_.empty()) {
    sending_.swap(pending_);
    lock.unlock();
    ok = dataConnection_.WriteAll(sending_.data(), sending_.size());
    sending_.clear();
    lock.lock();
  }
  if (!ok) {
    failed_ = true;
    pending_.clear();
  }
  writing_ = false;
  if (waiting_ != 0) free_.notify_all();
  return ok;
}

}  // namespace brix::corekit::wirex
