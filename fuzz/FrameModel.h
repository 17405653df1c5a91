#pragma once
// A second, deliberately plain reading of the runtime's frame format, so the
// frame fuzz targets can check the real reader against it:
//   u32 LE length of (kind + call id + body), u8 kind, u32 LE call id, body.
// The model only says what a status must be justified by; where the format
// leaves the order of two complaints open (a header that is both too large
// and of an unknown kind) either answer is accepted.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "wire/Frame.h"

namespace vpbc::fuzz {

using brix::corekit::wirex::FrameHeader;
using brix::corekit::wirex::kFrameHeaderSize;
using brix::corekit::wirex::kFrameLengthOverhead;
using brix::corekit::wirex::ReadStatus;

inline std::uint32_t Le32u(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

inline bool KnownKind(std::uint8_t kind) { return kind >= 1 && kind <= 9; }

// Checks one answer of a frame reader for the `size` bytes at `data` (all
// that the reader could see: a buffer for Parse, the rest of an ended stream
// for Read).
inline void CheckAgainstModel(const std::uint8_t* data, std::size_t size, std::size_t maxFrameBytes,
                              ReadStatus status, const FrameHeader& header) {
  const bool haveLength = size >= 4;
  const bool haveHeader = size >= kFrameHeaderSize;
  const std::uint32_t length = haveLength ? Le32u(data) : 0;
  const bool shortLength = haveLength && length < kFrameLengthOverhead;
  const bool tooLarge = haveLength && !shortLength && length - kFrameLengthOverhead > maxFrameBytes;
  const bool badKind = size >= 5 && !KnownKind(data[4]);
  switch (status) {
    case ReadStatus::kOk:
      FUZZ_CHECK(haveHeader && !shortLength && !tooLarge && !badKind);
      FUZZ_CHECK(size - 4 >= length);
      FUZZ_CHECK(header.length == length);
      FUZZ_CHECK(static_cast<std::uint8_t>(header.kind) == data[4]);
      FUZZ_CHECK(header.callId == Le32u(data + 5));
      break;
    case ReadStatus::kTooLarge:
      FUZZ_CHECK(tooLarge);
      break;
    case ReadStatus::kMalformed:
      FUZZ_CHECK(shortLength || badKind);
      break;
    case ReadStatus::kClosed:
      FUZZ_CHECK(!haveHeader || size - 4 < length);
      break;
  }
  if (haveHeader) {
    // With the whole header in hand a bad one is always refused, never taken
    // for a frame still arriving; a good, complete one is always accepted.
    if (shortLength || tooLarge || badKind)
      FUZZ_CHECK(status == ReadStatus::kTooLarge || status == ReadStatus::kMalformed);
    else if (size - 4 >= length)
      FUZZ_CHECK(status == ReadStatus::kOk);
  }
}

}  // namespace vpbc::fuzz
