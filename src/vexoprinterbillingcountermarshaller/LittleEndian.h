#pragma once

#include <cstdint>

namespace brix::iface::vexoprinterbillingcounter {

// The 4 bytes of a signed 32-bit integer in messages: little-endian, the
// in-memory form on the 32-bit x86 target. Built byte by byte, so the bytes
// may sit at any address and the host's byte order does not matter.
inline std::int32_t ReadLittleEndianInt32(const std::uint8_t* bytes) {
  const std::uint32_t u = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                          (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  return static_cast<std::int32_t>(u);
}

inline void WriteLittleEndianInt32(std::int32_t value, std::uint8_t (&bytes)[4]) {
  const auto u = static_cast<std::uint32_t>(value);
  bytes[0] = static_cast<std::uint8_t>(u);
  bytes[1] = static_cast<std::uint8_t>(u >> 8);
  bytes[2] = static_cast<std::uint8_t>(u >> 16);
  bytes[3] = static_cast<std::uint8_t>(u >> 24);
}

}  // namespace brix::iface::vexoprinterbillingcounter
