/*
 * Carries a text as a four-byte length, through IntMarshaller, followed by its raw bytes with no
 * terminator: "abc" becomes 03 00 00 00 61 62 63, for which SizeOf gives 7.
 */
#include "brix/corekit/wirex/StringMarshaller.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/RemoteCallError.h"

namespace brix::corekit::wirex {

// The limit leaves room for the prefix, so the sum still fits a signed 32-bit number.
int StringMarshaller::SizeOf(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 4))
    throw std::length_error("StringMarshaller: text too long for a message");
  return 4 + static_cast<int>(text.size());
}

void StringMarshaller::Encode(const std::shared_ptr<ByteStream>& stream, const std::string& text,
                              const std::shared_ptr<ConnectionHandler>& connection) {
  // Measured first, so a text that is too long throws before anything reaches the stream.
  const int total = SizeOf(text);
  IntMarshaller::Encode(stream, total - 4, connection);
  stream->Write(text.data(), static_cast<unsigned>(text.size()));
}

std::string StringMarshaller::Decode(const std::shared_ptr<ByteStream>& stream,
                                     const std::shared_ptr<ConnectionHandler>& connection) {
  const std::size_t start = stream->ReadPosition();
  const std::int32_t length = IntMarshaller::Decode(stream, connection);
  // The sign is tested before the cast, which would turn -1 into a huge size.
  if (length < 0 || static_cast<std::size_t>(length) > stream->Remaining()) {
    // Back to before the length, so a refused text leaves the read position where it was.
    stream->Seek(start);
    // A length the message does not hold is the peer's fault, as a short
    // read is (ByteStream::Read).
    throw RemoteCallError("StringMarshaller::Decode: text length " + std::to_string(length) + " runs past the " +
                            std::to_string(stream->Size()) + "-byte message");
  }
  const std::uint8_t* bytes = stream->Read(static_cast<unsigned>(length));
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace brix::corekit::wirex
