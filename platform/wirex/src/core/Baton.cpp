#include "core/Baton.h"

#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

namespace brix::corekit::wirex {

#if defined(__linux__)

namespace {

constexpr int kEmpty = 0;
constexpr int kSleeping = 1;
constexpr int kNotified = 2;
constexpr int kFinished = 3;

// Sleeps while `word` holds `expected`, until woken or `deadline`; false
// once the deadline has passed.
bool FutexWait(std::atomic<int>& word, int expected, const Baton::Clock::time_point* deadline) {
  timespec at{};
  if (deadline != nullptr) {
    // steady_clock is CLOCK_MONOTONIC here, which an absolute bitset wait
    // measures by.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (since <= 0) return false;
    at.tv_sec = static_cast<time_t>(since / 1000000000);
    at.tv_nsec = static_cast<long>(since % 1000000000);
  }
  const long result =
      ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                deadline != nullptr ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(result != 0 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<int>& word) {
  // The word may belong to a waiter that has already gone: a futex wake
  // only names an address, and a waiter of a reused one wakes spuriously,
  // which every futex waiter allows for.
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

}  // namespace

void Baton::Notify() {
  int seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (seen == kNotified || seen == kFinished) return;
    if (state_.compare_exchange_weak(seen, kNotified, std::memory_order_release, std::memory_order_relaxed)) break;
  }
  if (seen == kSleeping) FutexWake(state_);
}

void Baton::Finish() {
  if (state_.exchange(kFinished, std::memory_order_release) == kSleeping) FutexWake(state_);
}

Baton::Woken Baton::Wait(const Clock::time_point* deadline) {
  int seen = kEmpty;
  if (state_.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire)) {
    for (;;) {
      const bool inTime = FutexWait(state_, kSleeping, deadline);
      seen = state_.load(std::memory_order_acquire);
      if (seen != kSleeping) break;
      if (!inTime || (deadline != nullptr && Clock::now() >= *deadline)) {
        if (state_.compare_exchange_strong(seen, kEmpty, std::memory_order_acquire)) return Woken::kLate;
        break;
      }
    }
  }
  if (seen == kFinished) return Woken::kFinished;
  // kNotified: taken, unless Finish came meanwhile (it stays).
  if (state_.compare_exchange_strong(seen, kEmpty, std::memory_order_acquire)) return Woken::kNotified;
  return Woken::kFinished;
}

#else

void Baton::Notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  notified_ = true;
  // Notify's callers keep the baton alive until it returns (it is never the
  // last post), so it may wake under the lock.
  wake_.notify_one();
}

void Baton::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  // Outside the lock, so that the woken thread does not wait for it.
  wake_.notify_one();
  handed_.store(true, std::memory_order_release);
}

Baton::Woken Baton::Wait(const Clock::time_point* deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto posted = [this] { return notified_ || finished_; };
  if (deadline != nullptr) {
    if (!wake_.wait_until(lock, *deadline, posted)) return Woken::kLate;
  } else {
    wake_.wait(lock, posted);
  }
  if (!finished_) {
    notified_ = false;
    return Woken::kNotified;
  }
  lock.unlock();
  // Finish is between its flag and its last touch: a wake-up at most.
  while (!handed_.load(std::memory_order_acquire)) std::this_thread::yield();
  return Woken::kFinished;
}

#endif

}  // namespace brix::corekit::wirex
