#pragma once
// Extension API: for interface libraries that build proxies and stubs on the
// runtime; applications do not need it.

#include <cstdint>
#include <limits>

namespace brix::corekit::wirex {

// A reference count after a change that may leave the int32 range (a count
// in a peer's release message is any int32): held to the range rather than
// wrapped, so every result in range is exact and the extremes are defined.
inline std::int32_t ClampReferenceCount(std::int64_t count) {
  if (count > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (count < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(count);
}

}  // namespace brix::corekit::wirex
