#pragma once
// A second, deliberately plain reading of the runtime's frame format, so the
// frame fuzz targets can check the real reader against it:
//   u32 LE length of (kind + call id + body), u8 kind, u32 LE call id, body;
// and of the hello's and its acknowledgement's bodies with the features block.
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

inline bool KnownKind(std::uint8_t kind) { return kind >= 1 && kind <= 10; }

// A plain reading of a features block that fills the `size` bytes at `d`
// (docs/protocol.md): the mark 00 46, a version of 2 or more, n feature
// bytes (at most 32) that fit, and a last byte that is the block's size (at
// most 255). `canonical`: what the encoder writes for the result (no byte
// for later fields, no feature byte past the highest feature, at most 8).
struct BlockModel {
  bool ok = false;
  unsigned version = 0;
  std::uint64_t bits = 0;
  bool canonical = false;
};

inline bool MarkedModel(const std::uint8_t* d, std::size_t size) { return size >= 2 && d[0] == 0x00 && d[1] == 0x46; }

inline BlockModel ReadBlockModel(const std::uint8_t* d, std::size_t size) {
  BlockModel m;
  if (size < 5 || size > 255 || !MarkedModel(d, size) || std::size_t{d[size - 1]} != size || d[2] < 2) return m;
  const std::size_t n = d[3];
  if (n > 32 || 5 + n > size) return m;
  m.ok = true;
  m.version = d[2];
  for (std::size_t i = 0; i < n && i < 8; ++i) m.bits |= static_cast<std::uint64_t>(d[4 + i]) << (8 * i);
  m.canonical = size == 5 + n && n <= 8 && (n == 0 || d[4 + n - 1] != 0);
  return m;
}

// A plain reading of a hello body: a u32 LE count (at most 256), each entry
// a u32 LE length and its bytes, nothing after the last; an entry that
// begins with the block's mark must be the last and a well-formed block,
// and is then not a module.
struct HelloModel {
  bool ok = false;
  std::size_t modules = 0;  // names, the block not counted
  bool block = false;
  BlockModel features;
};

inline HelloModel ReadHelloModel(const std::uint8_t* d, std::size_t size) {
  HelloModel m;
  if (size < 4) return m;
  const std::uint32_t count = Le32u(d);
  if (count > 256) return m;
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (size - at < 4) return m;
    const std::uint32_t length = Le32u(d + at);
    at += 4;
    if (length > size - at) return m;
    if (MarkedModel(d + at, length)) {
      if (i + 1 != count) return m;
      m.features = ReadBlockModel(d + at, length);
      if (!m.features.ok) return m;
      m.block = true;
    } else {
      ++m.modules;
    }
    at += length;
  }
  m.ok = at == size;
  return m;
}

// A plain reading of a hello acknowledgement: when its last byte S is at
// least 5 and no more than the body, and the last S bytes begin with the
// mark, they are a block, which must be well-formed; otherwise the body is
// the checksum alone.
struct AckModel {
  bool ok = false;
  std::size_t checksumBytes = 0;
  bool block = false;
  BlockModel features;
};

inline AckModel ReadAckModel(const std::uint8_t* d, std::size_t size) {
  AckModel m;
  const std::size_t s = size == 0 ? 0 : d[size - 1];
  if (s >= 5 && s <= size && MarkedModel(d + size - s, s)) {
    m.features = ReadBlockModel(d + size - s, s);
    m.ok = m.features.ok;
    m.block = true;
    m.checksumBytes = size - s;
    return m;
  }
  m.ok = true;
  m.checksumBytes = size;
  return m;
}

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
