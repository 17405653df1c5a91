#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "core/Channel.h"
#include "core/Internal.h"

namespace brix::corekit::wirex {

// A client end's channel over up to `maxLanes` data connections ("lanes")
// to one server end, each used by one caller at a time. A caller takes a
// lane no other call uses and, on it, writes its request and reads its own
// reply. When every lane is in use, the caller opens one more (several
// callers may each open one at once, up to maxLanes); once none can be
// opened (the bound, a server that offers no lanes or refuses one), it waits
// for a lane to come free, in the order the callers came, bounded by its
// thread's ScopedCallDeadline and by the call timeout. A caller alone only
// ever uses the first lane: it costs one atomic exchange to take it and one
// to give it back.
//
// One lane lost loses the connection: the server end's stubs are dropped
// with it, so every lane is closed and every waiting and later call returns
// empty, as on a single data connection. A call given up alone (its scope
// passed) leaves its lane open for the next caller.
//
// Lifetime: the lanes are owned here and never leave before the channel;
// `open` and `keyed` are called with no lock of the channel held.
// Thread-safe.
class WIREX_INTERNAL_API LaneChannel final : public Channel {
 public:
  // Opens the next lane, or returns empty (or throws) when none can be had:
  // lanes are then not tried again on this connection. May be called by
  // several threads at once.
  using OpenLane = std::function<std::unique_ptr<Channel>()>;
  // A call on the first lane while lanes are not ready yet, made by the
  // caller that holds that lane alone: the call itself, with what readies
  // the server for lanes (the lane key) sent ahead of its request once the
  // server is known to offer them. It tells `ready` at most once whether
  // lanes may be opened (false: the callers take turns on the first lane);
  // a call that tells nothing (the server's offer was not known before it)
  // leaves it to the next call on the first lane. `ready` may run inside
  // the call, before its reply: the callers waiting then open their lanes
  // while the call is served. Throws what the call would.
  using KeyedCall = std::function<std::shared_ptr<ByteStream>(const std::shared_ptr<ByteStream>& request,
                                                              const std::function<void(bool)>& ready)>;

  struct Bounds {
    std::size_t maxCalls;  // calls that may wait at once on the whole connection (WIREX_MAX_CALLS)
    std::size_t maxLanes;  // data connections, the first included (WIREX_MAX_LANES)
    int callTimeoutMs;     // how long a call waits for a lane at most; 0: no bound (WIREX_CALL_TIMEOUT_MS)
  };

  // Without `open` (or `keyed`), the callers take turns on `first`.
  LaneChannel(std::unique_ptr<Channel> first, OpenLane open, Bounds bounds, KeyedCall keyed = {});
  ~LaneChannel() override;
  LaneChannel(const LaneChannel&) = delete;
  LaneChannel& operator=(const LaneChannel&) = delete;

  // Throws RemoteCallError, as a lane's call does, and when maxCalls calls
  // already wait. Empty, with a DeadlineNote, when the call's bound passed
  // while it waited for a lane (nothing was sent; the connection stays).
  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) override;
  void Close() override;
  bool StillOpen() const override;

  // Lanes open now (at least 1).
  std::size_t Lanes() const { return count_.load(std::memory_order_acquire); }
  // Callers waiting for a lane now (for tests, which wait for it).
  std::size_t Waiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  // A cache line each: callers on different lanes never contend.
  struct alignas(64) Lane {
    std::unique_ptr<Channel> channel;  // set before count_ names the lane
    std::atomic<bool> busy{false};
  };
  struct Waiter;

  // A lane with no caller, now this caller's; nullptr when all are in use.
  Lane* TakeFree();
  // A lane for a caller that found none free: opens one, or waits for one.
  // nullptr when the channel closed or the call's bound passed (noted).
  Lane* Acquire(const ByteStream& request);
  // Opens a lane for this caller (a slot reserved for it); nullptr when it
  // cannot.
  Lane* Open();
  // Gives the lane to the first waiter, else frees it.
  void Release(Lane& lane);
  // Wakes every waiter to look again: lanes may be opened now, or none ever
  // (the channel closed, the server refused them). Called with the lock held.
  void WakeAllLocked();
  void Unlink(Waiter& waiter);

  const Bounds bounds_;
  const OpenLane open_;
  KeyedCall keyed_;  // the first lane's holder's, while keyPending_
  // Told by the keyed call: lanes may be opened, or never.
  void KeySettled(bool lanes);
  const std::unique_ptr<Lane[]> lanes_;
  std::atomic<std::size_t> count_{1};
  std::atomic<bool> keyPending_{false};
  // Changed by every call, so on a line of its own, away from what every
  // call only reads.
  alignas(64) std::atomic<std::size_t> calls_{0};
  alignas(64) std::atomic<std::size_t> waiting_{0};
  mutable std::mutex mutex_;  // guards everything below and the adding of lanes
  Waiter* first_ = nullptr;    // the waiters, in the order they came
  Waiter* last_ = nullptr;
  std::size_t opening_ = 0;    // lanes being opened
  bool noMoreLanes_ = false;
  bool closed_ = false;
  bool fullReported_ = false;
};

}  // namespace brix::corekit::wirex
