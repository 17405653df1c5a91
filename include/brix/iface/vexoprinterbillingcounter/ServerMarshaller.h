#pragma once
// Extension API: the wire form of IServer references, for code that builds
// messages by hand.

#include <memory>

#include "brix/iface/vexoprinterbillingcounter/Export.h"

namespace brix::corekit::wirex {
class ByteStream;
class ConnectionHandler;
}  // namespace brix::corekit::wirex

namespace brix::iface::vexoprinterbillingcounter {

class IServer;
struct InterfaceBrokers;

// Carries IServer references in messages as the 4-byte object id under which
// the connection knows the object's stub (server end) or proxy (client end).
class VEXOPRINTERBILLINGCOUNTER_API ServerMarshaller {
 public:
  // Always 4.
  static int SizeOf(std::shared_ptr<IServer> reference);
  // Appends the reference's 4-byte id. Throws std::invalid_argument, writing
  // nothing, for a reference that has no wire form: an empty one, or on the
  // client end an object that is not a proxy or a proxy of another
  // connection (an id is only meaningful on its own connection).
  static void Encode(std::shared_ptr<corekit::wirex::ByteStream> stream, std::shared_ptr<IServer> reference,
                     std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
                     std::shared_ptr<InterfaceBrokers> brokers);
  // Reads 4 bytes and returns the local object (server end) or a proxy
  // (client end); empty, with one fatal entry, when the id stands for nothing.
  static std::shared_ptr<IServer> Decode(std::shared_ptr<corekit::wirex::ByteStream> stream,
                                         std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
                                         std::shared_ptr<InterfaceBrokers> brokers);
};

}  // namespace brix::iface::vexoprinterbillingcounter
