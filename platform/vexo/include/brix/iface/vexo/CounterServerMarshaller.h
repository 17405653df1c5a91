#pragma once
// Extension API: the wire form of ICounterServer references.

#include <memory>

#include "brix/iface/vexo/Export.h"

namespace brix::corekit::wirex {
class ByteStream;
class ConnectionHandler;
}  // namespace brix::corekit::wirex

namespace brix::iface::vexo {

class ICounterServer;
struct InterfaceBrokers;

// Carries ICounterServer references in messages. Wire form: the object id as
// a 4-byte little-endian signed integer; -1 stands for the empty reference.
// Stubs and proxies are made, and implementations found, by the aggregate's
// vexoBroker; where one is needed and the aggregate is empty or holds no
// broker, Encode and Decode throw std::invalid_argument (the empty reference
// needs none).
class VEXO_API CounterServerMarshaller {
 public:
  // Always 4.
  static int SizeOf(std::shared_ptr<ICounterServer> reference);
  // Server end: publishes the object through the connection's stub table.
  // Client end: writes the proxy's id; throws std::invalid_argument for an
  // object that is not a proxy of this connection's peer (it has no wire form).
  static void Encode(std::shared_ptr<corekit::wirex::ByteStream> stream, std::shared_ptr<ICounterServer> reference,
                     std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
                     std::shared_ptr<InterfaceBrokers> brokers);
  // Reads one reference; an id that stands for nothing on this end gives an
  // empty reference and one log entry "Failed to decode CounterServer".
  // Fewer than 4 bytes left in the stream: RemoteCallError (ByteStream::Read),
  // nothing read.
  static std::shared_ptr<ICounterServer> Decode(std::shared_ptr<corekit::wirex::ByteStream> stream,
                                                std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
                                                std::shared_ptr<InterfaceBrokers> brokers);
};

}  // namespace brix::iface::vexo
