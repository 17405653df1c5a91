#pragma once

#include <cstdint>

#include "core/Internal.h"

namespace brix::corekit::wirex {

// The system's coarse monotonic tick, in milliseconds (its resolution is
// the scheduler's tick: a few ms on Linux, 10 to 16 ms on Windows). A read
// costs a load from memory the kernel maps into the process, no system call,
// so a session may stamp its activity with it on every read.
class WIREX_INTERNAL_API CoarseClock {
 public:
  CoarseClock() = delete;
  static std::uint64_t NowMs();
};

}  // namespace brix::corekit::wirex
