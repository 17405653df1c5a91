#pragma once
// Test-only data connection of the local transport's kind, for a server
// session driven by hand: the test hands the session its input (Take), and
// this keeps what the session writes. How much the peer takes is the test's:
// each send takes at most `room` bytes and lowers it, so a peer that stops
// reading is room 0 (the session's replies then wait in its queue), one that
// reads again is more room. A bounded write that would have to wait fails at
// once as timed out. Thread-safe; the peer is "pid 4242 uid 1000".

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "transport/LocalDataConnection.h"
#include "transport/PeerIdentity.h"

namespace brix::testing {

class FakeDataConnection : public corekit::wirex::LocalDataConnection {
 public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // What the peer takes from now on.
  void SetRoom(std::size_t room) {
    std::lock_guard<std::mutex> lock(mutex_);
    room_ = room;
  }
  // What the session has written so far.
  Bytes Written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  bool IsShutDown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutDown_;
  }
  // The bound BoundWrites was given (0: none).
  int WriteBoundMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeBoundMs_;
  }

  bool WriteAll(const void* data, std::size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return false;
    if (room_ != kUnlimited && size > room_) {
      // A peer that does not take it: a bounded write gives up at its deadline.
      timedOut_ = writeBoundMs_ > 0;
      return false;
    }
    Take(data, size);
    return true;
  }
  bool SendSome(const void* data, std::size_t size, std::size_t& sent) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent = 0;
    if (shutDown_) return false;
    sent = room_ == kUnlimited || size <= room_ ? size : room_;
    Take(data, sent);
    return true;
  }
  bool ReadExact(void*, std::size_t) override { return false; }
  ReadOutcome ReadSome(void*, std::size_t, std::size_t& read, const Clock::time_point*) override {
    read = 0;
    return ReadOutcome::kEnded;
  }
  void Shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
  }
  std::string PeerDescription() const override { return "pid 4242 uid 1000"; }
  corekit::wirex::PeerIdentity Peer() const override { return corekit::wirex::PeerIdentity::Of(4242, "1000"); }
  void SetDeadline(Clock::time_point) override {}
  void ClearDeadline() override {}
  bool TimedOut() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return timedOut_;
  }
  void ExpectReadDeadlines(int) override {}
  void BoundWrites(int timeoutMs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writeBoundMs_ = timeoutMs;
  }

 private:
  // With mutex_ held.
  void Take(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    written_.insert(written_.end(), bytes, bytes + size);
    if (room_ != kUnlimited) room_ -= size;
  }

  mutable std::mutex mutex_;
  std::size_t room_ = kUnlimited;
  Bytes written_;
  bool shutDown_ = false;
  bool timedOut_ = false;
  int writeBoundMs_ = 0;
};

}  // namespace brix::testing
