/*
 * Writes a signed 32-bit integer as four bytes, lowest first, and reads it back in the same order,
 * so the result does not depend on the host's byte order.
 */
#include "brix/corekit/wirex/IntMarshaller.h"

#include "brix/corekit/wirex/ByteStream.h"

namespace brix::corekit::wirex {

void IntMarshaller::Encode(const std::shared_ptr<ByteStream>& stream, std::int32_t value,
                           const std::shared_ptr<ConnectionHandler>&) {
  // Shifting the unsigned form avoids sign extension: -2 becomes 0xFFFFFFFE and goes out as FE FF
  // FF FF.
  const auto u = static_cast<std::uint32_t>(value);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                 static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
  stream->Write(bytes, 4);
}

std::int32_t IntMarshaller::Decode(const std::shared_ptr<ByteStream>& stream, const std::shared_ptr<ConnectionHandler>&) {
  const std::uint8_t* b = stream->Read(4);
  const std::uint32_t u = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                          (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return static_cast<std::int32_t>(u);
}

}  // namespace brix::corekit::wirex
