/*
 * Marshals a byte as itself: Encode appends it to the stream, and Decode takes the next one, the
 * stream's Read throwing when none is left.
 */
#include "brix/corekit/wirex/ByteMarshaller.h"

#include "brix/corekit/wirex/ByteStream.h"

namespace brix::corekit::wirex {

void ByteMarshaller::Encode(const std::shared_ptr<ByteStream>& stream, std::uint8_t value,
                            const std::shared_ptr<ConnectionHandler>&) {
  stream->Write(&value, 1);
}

std::uint8_t ByteMarshaller::Decode(const std::shared_ptr<ByteStream>& stream, const std::shared_ptr<ConnectionHandler>&) {
  return *stream->Read(1);
}

}  // namespace brix::corekit::wirex
