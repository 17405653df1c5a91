#pragma once
// Extension API: for interface libraries and transports built on the runtime;
// applications do not need it.

#include <cstdint>

namespace brix::corekit::wirex {

// Integers in messages and frames are little-endian, the in-memory form on
// the 32-bit x86 target. These build them byte by byte, so the bytes may sit
// at any address and the host's byte order does not matter. Every reader and
// writer of a fixed-width integer in the runtime and the interface libraries
// goes through them.

inline std::uint32_t ReadLittleEndianUint32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline void WriteLittleEndianUint32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::int32_t ReadLittleEndianInt32(const std::uint8_t* bytes) {
  return static_cast<std::int32_t>(ReadLittleEndianUint32(bytes));
}

inline void WriteLittleEndianInt32(std::int32_t value, std::uint8_t* bytes) {
  WriteLittleEndianUint32(static_cast<std::uint32_t>(value), bytes);
}

inline std::int64_t ReadLittleEndianInt64(const std::uint8_t* bytes) {
  const std::uint64_t low = ReadLittleEndianUint32(bytes);
  const std::uint64_t high = ReadLittleEndianUint32(bytes + 4);
  return static_cast<std::int64_t>(low | (high << 32));
}

inline void WriteLittleEndianInt64(std::int64_t value, std::uint8_t* bytes) {
  const auto u = static_cast<std::uint64_t>(value);
  WriteLittleEndianUint32(static_cast<std::uint32_t>(u), bytes);
  WriteLittleEndianUint32(static_cast<std::uint32_t>(u >> 32), bytes + 4);
}

}  // namespace brix::corekit::wirex
