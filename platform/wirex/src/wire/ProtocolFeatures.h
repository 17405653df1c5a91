#pragma once
// What one end of a data connection speaks beyond the first protocol: the
// runtime protocol's version and a set of features, carried in a features
// block (docs/protocol.md):
//   2 bytes  the mark 00 46 ("\0F": no module name or checksum text has a NUL)
//   u8       version (2 or more; 1 is the protocol of a hello with no block)
//   u8       n, the bytes of feature bits that follow (at most kMaxFeatureBytes)
//   n bytes  feature i is bit i % 8 of byte i / 8
//   ...      bytes a later version adds; skipped by this reader
//   u8       the whole block's size, this byte included (at most 255)
// It is small on purpose: this component's hello with it (63 bytes) still
// fits the smallest frame limit a server may have (64 bytes).
// A client's hello carries it as the last entry of its module list, and the
// server's acknowledgement after the checksum text, so that a reader that
// knows no block still reads both (it takes the hello's block for one module
// more, and the acknowledgement's for part of a checksum it never compares).
// A feature is one bit more: a reader ignores bits it does not know, and a
// writer sets only those its end takes (client) or offers (server).

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/InternalApi.h"

namespace brix::corekit::wirex {

// Bit numbers of the features block. Never reuse a number.
enum class Feature : unsigned {
  // More data connections of one client connection (kLaneKey, kJoin).
  kLanes = 0,
};

class WIREX_INTERNAL_API ProtocolFeatures {
 public:
  // The protocol of a peer that sends no block: today's first protocol.
  static constexpr std::uint8_t kFirstVersion = 1;
  // This runtime's version.
  static constexpr std::uint8_t kVersion = 2;
  static constexpr std::size_t kMarkBytes = 2;
  // Mark, version, count and size: a block with no feature byte.
  static constexpr std::size_t kFixedBytes = 5;
  // A peer's block is bounded: 256 features, 255 bytes in all.
  static constexpr std::size_t kMaxFeatureBytes = 32;
  static constexpr std::size_t kMaxBlockBytes = 255;

  // Version 1 (no block), no feature.
  ProtocolFeatures() = default;
  ProtocolFeatures(std::uint8_t version, std::uint64_t bits) : version_(version), bits_(bits) {}
  // This runtime's version with every feature it has.
  static ProtocolFeatures Ours();

  std::uint8_t Version() const { return version_; }
  // The first 64 features; a peer's later ones are not kept.
  std::uint64_t Bits() const { return bits_; }
  bool Has(Feature feature) const { return ((bits_ >> static_cast<unsigned>(feature)) & 1u) != 0; }

  // The block's bytes: as few feature bytes as the highest feature needs.
  std::string Encode() const;
  // Whether the `size` bytes at `data` begin with the block's mark.
  static bool Marked(const std::uint8_t* data, std::size_t size);
  // Reads the block that fills exactly the `size` bytes at `data`. False,
  // leaving `out` alone, for anything that is not one well-formed block: no
  // mark, a version below 2, a count over kMaxFeatureBytes, feature bytes or
  // a size byte that do not match `size`.
  static bool Decode(const std::uint8_t* data, std::size_t size, ProtocolFeatures& out);

  bool operator==(const ProtocolFeatures& other) const {
    return version_ == other.version_ && bits_ == other.bits_;
  }
  bool operator!=(const ProtocolFeatures& other) const { return !(*this == other); }

 private:
  std::uint8_t version_ = kFirstVersion;
  std::uint64_t bits_ = 0;
};

}  // namespace brix::corekit::wirex
