/*
 * Builds and parses the features block: Encode sizes the bit field by its highest set bit and
 * closes with the total size, and Decode checks the frame around the bits before it assigns
 * anything.
 */
#include "wire/ProtocolFeatures.h"

#include <cstring>

namespace brix::corekit::wirex {

namespace {

constexpr std::uint8_t kMark[ProtocolFeatures::kMarkBytes] = {0x00, 'F'};

}  // namespace

ProtocolFeatures ProtocolFeatures::Ours() {
  return ProtocolFeatures(kVersion, std::uint64_t{1} << static_cast<unsigned>(Feature::kLanes));
}

// With version 2 and only bit 0 set the block is 00 46 02 01 01 06; with no bit set it has no
// feature byte and is 5 long.
std::string ProtocolFeatures::Encode() const {
  std::size_t featureBytes = 0;
  for (std::uint64_t rest = bits_; rest != 0; rest >>= 8) ++featureBytes;
  std::string block(reinterpret_cast<const char*>(kMark), kMarkBytes);
  block.push_back(static_cast<char>(version_));
  block.push_back(static_cast<char>(featureBytes));
  for (std::size_t i = 0; i < featureBytes; ++i) block.push_back(static_cast<char>((bits_ >> (8 * i)) & 0xFF));
  block.push_back(static_cast<char>(block.size() + 1));
  return block;
}

bool ProtocolFeatures::Marked(const std::uint8_t* data, std::size_t size) {
  return size >= kMarkBytes && std::memcmp(data, kMark, kMarkBytes) == 0;
}

bool ProtocolFeatures::Decode(const std::uint8_t* data, std::size_t size, ProtocolFeatures& out) {
  // At least 5 bytes makes data[2], data[3] and the last byte readable below.
  if (size < kFixedBytes || size > kMaxBlockBytes || !Marked(data, size)) return false;
  if (static_cast<std::size_t>(data[size - 1]) != size) return false;
  const std::uint8_t version = data[2];
  if (version <= kFirstVersion) return false;
  const std::size_t featureBytes = data[3];
  // The feature bytes and the size byte must fit; what lies between them is
  // a later version's and is skipped.
  if (featureBytes > kMaxFeatureBytes || kFixedBytes + featureBytes > size) return false;
  std::uint64_t bits = 0;
  // Stops at eight bytes, as a shift by 64 or more is undefined.
  for (std::size_t i = 0; i < featureBytes && i < 8; ++i) bits |= std::uint64_t{data[4 + i]} << (8 * i);
  out = ProtocolFeatures(version, bits);
  return true;
}

}  // namespace brix::corekit::wirex
