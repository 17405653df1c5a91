#pragma once
// Extension API: for marshallers of new interfaces.

#include <memory>
#include <string>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

class ByteStream;
class ConnectionHandler;

// A text as a 4-byte little-endian length, then its bytes (zero bytes kept).
class WIREX_API StringMarshaller {
 public:
  // Exactly the number of bytes Encode appends: 4 + text.size().
  static int SizeOf(const std::string& text);
  // Throws std::length_error for a text too long for a 4-byte length.
  static void Encode(const std::shared_ptr<ByteStream>& stream, const std::string& text,
                     const std::shared_ptr<ConnectionHandler>& connection);
  // Throws RemoteCallError, leaving the read position where it was, when
  // the length is negative or runs past the content; nothing is read beyond
  // it.
  static std::string Decode(const std::shared_ptr<ByteStream>& stream,
                            const std::shared_ptr<ConnectionHandler>& connection);
};

}  // namespace brix::corekit::wirex
