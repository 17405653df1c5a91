/*
 * Carries a 32-bit integer as exactly four bytes, low byte first whatever the host's own order;
 * neither direction uses the connection argument, and StringMarshaller builds its length prefix on
 * this form.
 */
#include "brix/corekit/wirex/IntMarshaller.h"

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/LittleEndian.h"

namespace brix::corekit::wirex {

void IntMarshaller::Encode(const std::shared_ptr<ByteStream>& stream, std::int32_t value,
                           const std::shared_ptr<ConnectionHandler>&) {
  std::uint8_t bytes[4];
  WriteLittleEndianInt32(value, bytes);
  stream->Write(bytes, 4);
}

std::int32_t IntMarshaller::Decode(const std::shared_ptr<ByteStream>& stream, const std::shared_ptr<ConnectionHandler>&) {
  return ReadLittleEndianInt32(stream->Read(4));
}

}  // namespace brix::corekit::wirex
