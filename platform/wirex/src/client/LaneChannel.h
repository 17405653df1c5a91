#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "core/Channel.h"
#include "core/Internal.h"

namespace brix::corekit::wirex {

// A client end's channel over up to kMaxLanes data connections ("lanes") to
// one server end. A caller takes a lane no other call uses and, on it, is a
// caller alone: it writes its request and reads its own reply, with no
// thread handed anything. When every lane is in use, the caller that finds
// it so opens one more (one at a time, up to kMaxLanes); the others, and
// every caller once no lane can be opened, share the least used lane, whose
// channel serves several callers at once. A caller alone only ever uses the
// first lane: it costs one atomic exchange.
//
// One lane lost loses the connection: the server end's stubs are dropped
// with it, so every lane is closed and every waiting and later call returns
// empty, as on a single data connection.
//
// Lifetime: the lanes are owned here and never leave before the channel;
// `open` is called with no lock of the channel held. Thread-safe.
class WIREX_INTERNAL_API LaneChannel final : public Channel {
 public:
  static constexpr std::size_t kMaxLanes = 16;
  // Opens the next lane, or returns empty (or throws) when none can be had:
  // lanes are then not tried again on this connection.
  using OpenLane = std::function<std::unique_ptr<Channel>()>;

  // `maxCalls`: calls that may wait at once on the whole connection.
  LaneChannel(std::unique_ptr<Channel> first, OpenLane open, std::size_t maxCalls);
  ~LaneChannel() override;
  LaneChannel(const LaneChannel&) = delete;
  LaneChannel& operator=(const LaneChannel&) = delete;

  // Throws RemoteCallError, as a lane's call does, and when maxCalls calls
  // already wait.
  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) override;
  void Close() override;

  // Lanes open now (at least 1).
  std::size_t Lanes() const { return count_.load(std::memory_order_acquire); }

 private:
  // A cache line each: callers on different lanes never contend.
  struct alignas(64) Lane {
    std::unique_ptr<Channel> channel;  // set before count_ names the lane
    std::atomic<int> callers{0};
  };

  // A lane with no caller, now this caller's; nullptr when all are in use.
  Lane* TakeFree();
  // Opens a lane for this caller; nullptr when it cannot.
  Lane* Open();

  const std::size_t maxCalls_;
  const OpenLane open_;
  std::array<Lane, kMaxLanes> lanes_;
  std::atomic<std::size_t> count_{1};
  // Changed by every call, so on a line of its own, away from what every
  // call only reads.
  alignas(64) std::atomic<std::size_t> calls_{0};
  std::atomic<bool> opening_{false};
  std::atomic<bool> noMoreLanes_{false};
  std::mutex mutex_;  // guards closed_ and the adding of lanes
  bool closed_ = false;
};

}  // namespace brix::corekit::wirex
