#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/Internal.h"

namespace brix::corekit::wirex {

// Wakes one waiting thread, with as few system calls as the platform
// allows: on Linux a futex word (a Post to a thread that is not asleep, or
// a Wait that finds a Post, makes none; waking a sleeper makes one on each
// side), elsewhere a mutex and a condition variable.
//
// Posts are of two kinds. Notify asks the waiter to look again; several
// merge into one. Finish ends the baton's use: every Wait after it returns
// kFinished, and the thread that finished touches the baton no more once
// a Wait has returned kFinished, so the waiter may then destroy it, even
// while Finish is still returning. After Finish, no Notify may follow.
// One waiting thread at a time; Notify and Finish from any thread.
class WIREX_INTERNAL_API Baton {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Woken { kNotified, kFinished, kLate };

  Baton() = default;
  Baton(const Baton&) = delete;
  Baton& operator=(const Baton&) = delete;

  void Notify();
  void Finish();
  // Waits for a post, or until `deadline` when one is given (kLate).
  Woken Wait(const Clock::time_point* deadline);

 private:
#if defined(__linux__)
  // kEmpty, kSleeping (the waiter is, or is about to be, in the futex),
  // kNotified, kFinished (for good).
  std::atomic<int> state_{0};
#else
  std::mutex mutex_;
  std::condition_variable wake_;
  bool notified_ = false;
  bool finished_ = false;
  // Set by Finish after its last touch of the condition variable.
  std::atomic<bool> handed_{false};
#endif
};

}  // namespace brix::corekit::wirex
