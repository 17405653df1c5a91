/*
 * Wraps a glibc adaptive pthread mutex, or a std::mutex elsewhere, behind the same three locking
 * calls.
 */
#include "core/AdaptiveMutex.h"

#include <system_error>

namespace brix::corekit::wirex {

#if defined(__GLIBC__)

AdaptiveMutex::AdaptiveMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  const int error = pthread_mutex_init(&mutex_, &attributes);
  // The initialised mutex no longer depends on the attributes, so they go before the error check
  // and a throw leaks nothing.
  pthread_mutexattr_destroy(&attributes);
  // A throwing constructor runs no destructor, so pthread_mutex_destroy never sees a mutex that
  // failed to initialise.
  if (error != 0) throw std::system_error(error, std::generic_category(), "AdaptiveMutex");
}

AdaptiveMutex::~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }

void AdaptiveMutex::lock() {
  const int error = pthread_mutex_lock(&mutex_);
  if (error != 0) throw std::system_error(error, std::generic_category(), "AdaptiveMutex::lock");
}

// Any error counts as not acquired, EBUSY for a held mutex included.
bool AdaptiveMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void AdaptiveMutex::unlock() { pthread_mutex_unlock(&mutex_); }

#else

AdaptiveMutex::AdaptiveMutex() = default;
AdaptiveMutex::~AdaptiveMutex() = default;
void AdaptiveMutex::lock() { mutex_.lock(); }
bool AdaptiveMutex::try_lock() { return mutex_.try_lock(); }
void AdaptiveMutex::unlock() { mutex_.unlock(); }

#endif

}  // namespace brix::corekit::wirex
