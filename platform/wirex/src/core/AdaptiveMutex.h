#pragma once

#include <mutex>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

#include "core/Internal.h"

namespace brix::corekit::wirex {

// A mutex for short critical sections that many threads enter at once (a
// connection's tables, which every worker serving that connection takes
// for each request): where the C library offers it, a thread that finds it
// held spins a moment before it sleeps, so a holder that leaves within
// microseconds costs no sleep and wake-up. Elsewhere a std::mutex. Lockable,
// for std::lock_guard and std::unique_lock; not for std::condition_variable.
class WIREX_INTERNAL_API AdaptiveMutex {
 public:
  AdaptiveMutex();
  ~AdaptiveMutex();
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
#if defined(__GLIBC__)
  pthread_mutex_t mutex_;
#else
  std::mutex mutex_;
#endif
};

}  // namespace brix::corekit::wirex
