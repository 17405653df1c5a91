#pragma once
// Extension API: for marshallers of new interfaces.

#include <cstdint>
#include <memory>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

class ByteStream;
class ConnectionHandler;

// One unsigned byte.
class WIREX_API ByteMarshaller {
 public:
  static int SizeOf(std::uint8_t) { return 1; }
  static void Encode(const std::shared_ptr<ByteStream>& stream, std::uint8_t value,
                     const std::shared_ptr<ConnectionHandler>& connection);
  // Throws RemoteCallError (ByteStream::Read) at the end of the content.
  static std::uint8_t Decode(const std::shared_ptr<ByteStream>& stream,
                             const std::shared_ptr<ConnectionHandler>& connection);
};

}  // namespace brix::corekit::wirex
