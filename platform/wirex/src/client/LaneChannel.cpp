#include "client/LaneChannel.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "brix/corekit/wirex/RemoteCallError.h"

namespace brix::corekit::wirex {
namespace {

// The lane this thread had last (on whichever connection): it looks there
// first, so threads that call side by side keep to lanes of their own.
thread_local std::size_t lastLane = 0;

}  // namespace

LaneChannel::LaneChannel(std::unique_ptr<Channel> first, OpenLane open, std::size_t maxCalls)
    : maxCalls_(maxCalls), open_(std::move(open)) {
  if (!first) throw std::invalid_argument("LaneChannel: no first lane");
  lanes_[0].channel = std::move(first);
  if (!open_) noMoreLanes_.store(true, std::memory_order_relaxed);
}

LaneChannel::~LaneChannel() = default;

LaneChannel::Lane* LaneChannel::TakeFree() {
  const std::size_t count = count_.load(std::memory_order_acquire);
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t i = (lastLane + n) % count;
    int none = 0;
    if (lanes_[i].callers.load(std::memory_order_relaxed) == 0 &&
        lanes_[i].callers.compare_exchange_strong(none, 1, std::memory_order_acquire)) {
      lastLane = i;
      return &lanes_[i];
    }
  }
  return nullptr;
}

LaneChannel::Lane* LaneChannel::Open() {
  std::unique_ptr<Channel> made;
  try {
    made = open_();
  } catch (const std::exception&) {
    // The server is full, refuses lanes or is gone: the lanes there are do.
  }
  Lane* lane = nullptr;
  if (made) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t at = count_.load(std::memory_order_relaxed);
    if (!closed_ && at < kMaxLanes) {
      lane = &lanes_[at];
      lane->channel = std::move(made);
      lane->callers.store(1, std::memory_order_relaxed);
      count_.store(at + 1, std::memory_order_release);
      lastLane = at;
    }
  } else {
    noMoreLanes_.store(true, std::memory_order_release);
  }
  opening_.store(false, std::memory_order_release);
  // A lane made after Close goes here, unused, with no lock held.
  if (made) made->Close();
  return lane;
}

std::shared_ptr<ByteStream> LaneChannel::Call(const std::shared_ptr<ByteStream>& request) {
  if (calls_.fetch_add(1, std::memory_order_relaxed) >= maxCalls_) {
    calls_.fetch_sub(1, std::memory_order_relaxed);
    throw RemoteCallError("remote call refused: " + std::to_string(maxCalls_) +
                          " calls already wait on this connection (WIREX_MAX_CALLS)");
  }
  Lane* lane = TakeFree();
  if (lane == nullptr && !noMoreLanes_.load(std::memory_order_acquire) &&
      count_.load(std::memory_order_acquire) < kMaxLanes && !opening_.exchange(true, std::memory_order_acq_rel)) {
    lane = Open();
  }
  if (lane == nullptr) {
    // Every lane in use: the least used one carries this call too.
    const std::size_t count = count_.load(std::memory_order_acquire);
    lane = &lanes_[0];
    for (std::size_t i = 1; i < count; ++i) {
      if (lanes_[i].callers.load(std::memory_order_relaxed) < lane->callers.load(std::memory_order_relaxed)) {
        lane = &lanes_[i];
      }
    }
    lane->callers.fetch_add(1, std::memory_order_acquire);
  }
  struct Leave {
    LaneChannel& channel;
    Lane& lane;
    ~Leave() {
      lane.callers.fetch_sub(1, std::memory_order_release);
      channel.calls_.fetch_sub(1, std::memory_order_relaxed);
    }
  } leave{*this, *lane};
  std::shared_ptr<ByteStream> reply = lane->channel->Call(request);
  // This lane is lost, and with it the server end: so is every other lane.
  if (!reply) Close();
  return reply;
}

void LaneChannel::Close() {
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    count = count_.load(std::memory_order_relaxed);
  }
  // Lanes are only added under the lock, and none after closed_: these are
  // all there will be.
  for (std::size_t i = 0; i < count; ++i) lanes_[i].channel->Close();
}

}  // namespace brix::corekit::wirex
