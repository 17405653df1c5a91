#pragma once
// Extension API: for marshallers of new interfaces.

#include <cstdint>
#include <memory>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

class ByteStream;
class ConnectionHandler;

// A 32-bit signed integer as exactly 4 bytes, little-endian, on any host.
class WIREX_API IntMarshaller {
 public:
  static int SizeOf(std::int32_t) { return 4; }
  static void Encode(const std::shared_ptr<ByteStream>& stream, std::int32_t value,
                     const std::shared_ptr<ConnectionHandler>& connection);
  // Throws RemoteCallError (ByteStream::Read) when fewer than 4 bytes remain.
  static std::int32_t Decode(const std::shared_ptr<ByteStream>& stream,
                             const std::shared_ptr<ConnectionHandler>& connection);
};

}  // namespace brix::corekit::wirex
