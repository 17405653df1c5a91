#include "client/LaneChannel.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ScopedCallDeadline.h"
#include "core/DeadlineNote.h"
#include "core/Internal.h"
#include "core/LogCodes.h"

namespace brix::corekit::wirex {
namespace {

// The lane this thread had last (on whichever connection): it looks there
// first, so threads that call side by side keep to lanes of their own.
thread_local std::size_t lastLane = 0;

}  // namespace

// A caller waiting for a lane, on its own stack; linked in the channel's
// queue under its mutex while it waits.
struct LaneChannel::Waiter {
  std::condition_variable wake;
  Lane* given = nullptr;  // handed over by a caller that finished with it
  Waiter* next = nullptr;
  Waiter* prev = nullptr;
  bool linked = false;
};

LaneChannel::LaneChannel(std::unique_ptr<Channel> first, OpenLane open, Bounds bounds, KeyedCall keyed)
    : bounds_(bounds), open_(std::move(open)), keyed_(std::move(keyed)), lanes_(new Lane[bounds.maxLanes]) {
  if (!first) throw std::invalid_argument("LaneChannel: no first lane");
  if (bounds_.maxLanes == 0) throw std::invalid_argument("LaneChannel: no lanes");
  lanes_[0].channel = std::move(first);
  if (!open_) {
    noMoreLanes_ = true;
    keyed_ = nullptr;
  }
  keyPending_.store(static_cast<bool>(keyed_), std::memory_order_relaxed);
}

LaneChannel::~LaneChannel() = default;

LaneChannel::Lane* LaneChannel::TakeFree() {
  const std::size_t count = count_.load(std::memory_order_acquire);
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t i = (lastLane + n) % count;
    bool none = false;
    // seq_cst: ordered against a releaser's look at waiting_ (see Release).
    if (!lanes_[i].busy.load(std::memory_order_relaxed) && lanes_[i].busy.compare_exchange_strong(none, true)) {
      lastLane = i;
      return &lanes_[i];
    }
  }
  return nullptr;
}

void LaneChannel::Unlink(Waiter& waiter) {
  if (!waiter.linked) return;
  (waiter.prev ? waiter.prev->next : first_) = waiter.next;
  (waiter.next ? waiter.next->prev : last_) = waiter.prev;
  waiter.next = waiter.prev = nullptr;
  waiter.linked = false;
  waiting_.fetch_sub(1);
}

void LaneChannel::WakeAllLocked() {
  for (Waiter* waiter = first_; waiter != nullptr; waiter = waiter->next) waiter->wake.notify_one();
}

LaneChannel::Lane* LaneChannel::Acquire(const ByteStream& request) {
  using Clock = std::chrono::steady_clock;
  Waiter self;
  bool bounded = false;
  bool scoped = false;
  Clock::time_point deadline{};
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (self.given != nullptr) return self.given;  // unlinked by the giver
    if (closed_) {
      Unlink(self);
      return nullptr;
    }
    if (!noMoreLanes_ && !keyPending_.load(std::memory_order_relaxed) &&
        count_.load(std::memory_order_relaxed) + opening_ < bounds_.maxLanes) {
      Unlink(self);
      ++opening_;
      lock.unlock();
      if (Lane* lane = Open()) return lane;
      lock.lock();
      continue;
    }
    if (!self.linked) {
      self.prev = last_;
      (last_ ? last_->next : first_) = &self;
      last_ = &self;
      self.linked = true;
      waiting_.fetch_add(1);
      // A lane freed before this caller was queued, whose releaser saw no
      // one waiting.
      if (Lane* lane = TakeFree()) {
        Unlink(self);
        return lane;
      }
      if (!bounded) {
        // Only a caller that has to wait reads the clock here.
        const ScopedCallDeadline* const scope = ScopedCallDeadline::Current();
        if (bounds_.callTimeoutMs > 0) {
          bounded = true;
          deadline = Clock::now() + std::chrono::milliseconds(bounds_.callTimeoutMs);
        }
        if (scope != nullptr && (!bounded || scope->Deadline() <= deadline)) {
          bounded = scoped = true;
          deadline = scope->Deadline();
        }
      }
      if (!fullReported_ && count_.load(std::memory_order_relaxed) >= bounds_.maxLanes) {
        // Said once, with no lock held (the log sink is the program's); the
        // caller stays in line meanwhile.
        fullReported_ = true;
        lock.unlock();
        internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogLanesInUse,
                           "all " + std::to_string(bounds_.maxLanes) +
                               " lanes of a connection are in use (WIREX_MAX_LANES); its further callers wait for a "
                               "free one",
                           4);
        lock.lock();
        continue;  // a lane may have been handed over meanwhile
      }
    }
    if (!bounded) {
      self.wake.wait(lock);
    } else if (self.wake.wait_until(lock, deadline) == std::cv_status::timeout && self.given == nullptr &&
               !closed_) {
      // Nothing was sent: the call is given up alone, whichever bound it was.
      Unlink(self);
      const ScopedCallDeadline* const scope = ScopedCallDeadline::Current();
      lock.unlock();
      DeadlineNote::Note(request, scoped ? CallDeadline{scope->BoundMs(), CallDeadline::Source::kScope}
                                         : CallDeadline{bounds_.callTimeoutMs,
                                                        CallDeadline::Source::kCallTimeoutSetting});
      return nullptr;
    }
  }
}

LaneChannel::Lane* LaneChannel::Open() {
  std::unique_ptr<Channel> made;
  try {
    made = open_();
  } catch (const std::exception&) {
    // The server is full, refuses lanes or is gone: the lanes there are do.
  }
  Lane* lane = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --opening_;
    if (made && !closed_) {
      // count_ + opening_ stayed within maxLanes: the slot is there.
      const std::size_t at = count_.load(std::memory_order_relaxed);
      lane = &lanes_[at];
      lane->channel = std::move(made);
      lane->busy.store(true, std::memory_order_relaxed);
      count_.store(at + 1, std::memory_order_release);
      lastLane = at;
    } else if (!made) {
      noMoreLanes_ = true;
    }
  }
  // A lane made after Close goes here, unused, with no lock held.
  if (made) made->Close();
  return lane;
}

void LaneChannel::Release(Lane& lane) {
  // A caller alone: no one waits, the lane is free again with no lock.
  if (waiting_.load() == 0) {
    lane.busy.store(false);
    if (waiting_.load() == 0) return;
    // A caller queued meanwhile may have looked before the lane was free.
    std::lock_guard<std::mutex> lock(mutex_);
    bool none = false;
    if (first_ != nullptr && !closed_ && lane.busy.compare_exchange_strong(none, true)) {
      Waiter& next = *first_;
      Unlink(next);
      next.given = &lane;
      next.wake.notify_one();
    }
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (first_ == nullptr || closed_) {
    lane.busy.store(false);
    return;
  }
  // Handed on whole, in the order the callers came: none overtakes one that
  // waits.
  Waiter& next = *first_;
  Unlink(next);
  next.given = &lane;
  next.wake.notify_one();
}

std::shared_ptr<ByteStream> LaneChannel::Call(const std::shared_ptr<ByteStream>& request) {
  // The one place the calls bound is held and worded: every lane's calls,
  // and those waiting for a lane, count.
  if (calls_.fetch_add(1, std::memory_order_relaxed) >= bounds_.maxCalls) {
    calls_.fetch_sub(1, std::memory_order_relaxed);
    throw RemoteCallError("remote call refused: " + std::to_string(bounds_.maxCalls) +
                          " calls already wait on this connection (WIREX_MAX_CALLS)");
  }
  struct Leave {
    std::atomic<std::size_t>& calls;
    ~Leave() { calls.fetch_sub(1, std::memory_order_relaxed); }
  } leave{calls_};
  Lane* lane = TakeFree();
  if (lane == nullptr) lane = Acquire(*request);
  if (lane == nullptr) return nullptr;
  struct Hold {
    LaneChannel& channel;
    Lane& lane;
    ~Hold() { channel.Release(lane); }
  } hold{*this, *lane};
  std::shared_ptr<ByteStream> reply;
  if (lane == &lanes_[0] && keyPending_.load(std::memory_order_acquire)) {
    // The first lane is this caller's alone: the only time keyed_ runs.
    reply = keyed_(request, [this](bool lanes) { KeySettled(lanes); });
  } else {
    reply = lane->channel->Call(request);
  }
  // This lane is lost, and with it the server end: so is every other lane.
  if (!reply && !lane->channel->StillOpen()) Close();
  return reply;
}

void LaneChannel::KeySettled(bool lanes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!keyPending_.load(std::memory_order_relaxed)) return;
  if (!lanes) noMoreLanes_ = true;
  keyPending_.store(false, std::memory_order_release);
  // Those that waited for the first lane may open lanes of their own now.
  WakeAllLocked();
}

bool LaneChannel::StillOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !closed_;
}

void LaneChannel::Close() {
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    count = count_.load(std::memory_order_relaxed);
    WakeAllLocked();
  }
  // Lanes are only added under the lock, and none after closed_: these are
  // all there will be.
  for (std::size_t i = 0; i < count; ++i) lanes_[i].channel->Close();
}

}  // namespace brix::corekit::wirex
