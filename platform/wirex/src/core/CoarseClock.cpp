/*
 * Reads milliseconds from GetTickCount64 on Windows and from a monotonic clock elsewhere.
 */
#include "core/CoarseClock.h"

#ifdef _WIN32
#include "wire/WindowsApi.h"
#else
#include <time.h>
#endif

namespace brix::corekit::wirex {

std::uint64_t CoarseClock::NowMs() {
#ifdef _WIN32
  return static_cast<std::uint64_t>(::GetTickCount64());
#else
  timespec now{};
#ifdef CLOCK_MONOTONIC_COARSE
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
  ::clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  // Widened before multiplying, so a 32-bit time_t cannot overflow; 5 s and 250000000 ns give
  // 5250.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
#endif
}

}  // namespace brix::corekit::wirex
