/*
 * Turns an IServer reference into a 4-byte object id and back, the meaning of the id depending on
 * the end of the connection. The server end sends the id of a stub and resolves a received id to
 * the implementation behind the stub; the client end sends the id of a proxy and turns a received
 * id into a proxy. New stubs and proxies come from factories handed to the connection, which reach
 * the concrete classes through the broker.
 */
#include "brix/iface/vexoprinterbillingcounter/ServerMarshaller.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/corekit/wirex/LittleEndian.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "kovo/qel/qel.h"
#include "vexoprinterbillingcounterconnector/Constants.h"
#include "vexoprinterbillingcountermarshaller/BrokerOf.h"
#include "vexoprinterbillingcounterproxy/ServerProxy.h"

namespace brix::iface::vexoprinterbillingcounter {

using corekit::wirex::ByteStream;
using corekit::wirex::ConnectionHandler;
using corekit::wirex::IProxy;
using corekit::wirex::IStub;

// The wire form is one int32 id whatever the reference is. Encode has to write exactly this many
// bytes, since the handshake reply is allocated with this size.
int ServerMarshaller::SizeOf(std::shared_ptr<IServer> /*reference*/) { return 4; }

void ServerMarshaller::Encode(std::shared_ptr<ByteStream> stream, std::shared_ptr<IServer> reference,
                              std::shared_ptr<ConnectionHandler> connection,
                              std::shared_ptr<InterfaceBrokers> brokers) {
  if (!reference) throw std::invalid_argument("ServerMarshaller::Encode: an empty IServer reference has no wire form");
  std::int32_t objectId = 0;
  if (connection->IsServer()) {
    // The connection is given the implementation's raw address, which owns nothing; the factory
    // captures the shared reference as well, so a stub it makes keeps the implementation alive.
    void* object = reference.get();
    corekit::wirex::StubFactory factory = [reference, brokers = std::move(brokers)](
                                              void* target, int newId,
                                              std::shared_ptr<ConnectionHandler> on) -> std::shared_ptr<IStub> {
      return BrokerOf(brokers).makeServerStub(target, newId, std::move(on), brokers, reference);
    };
    std::shared_ptr<IStub> stub = connection->GetOrCreateStub(object, kObjectName, std::move(factory));
    if (!stub) throw std::runtime_error("ServerMarshaller::Encode: the connection gave no stub for the IServer");
    objectId = stub->GetId();
  } else {
    auto* proxy = dynamic_cast<IProxy*>(reference.get());
    if (proxy == nullptr)
      throw std::invalid_argument(
          "ServerMarshaller::Encode: on the client end only a proxy of a remote IServer has a wire form");
    // An id is only meaningful on its own connection.
    auto* serverProxy = dynamic_cast<ServerProxy*>(proxy);
    // A proxy of a class other than ServerProxy skips this check and is written by its id alone.
    if (serverProxy != nullptr && serverProxy->GetConnectionHandler() != connection)
      throw std::invalid_argument("ServerMarshaller::Encode: the IServer proxy belongs to another connection");
    objectId = proxy->GetId();
  }
  std::uint8_t bytes[4];
  // Low byte first: object id 258 (0x102) is written as 02 01 00 00.
  corekit::wirex::WriteLittleEndianInt32(objectId, bytes);
  stream->Write(bytes, 4);
}

// Takes 4 bytes from the stream and leaves it at what follows; Connect relies on this to decode
// the version text right after the reference.
std::shared_ptr<IServer> ServerMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                                  std::shared_ptr<ConnectionHandler> connection,
                                                  std::shared_ptr<InterfaceBrokers> brokers) {
  std::shared_ptr<IServer> result;
  // Read before the connection is asked which end it is.
  const std::int32_t objectId = corekit::wirex::ReadLittleEndianInt32(stream->Read(4));
  if (connection->IsServer()) {
    std::shared_ptr<IStub> stub = connection->GetStub(objectId);
    result = BrokerOf(brokers).getServerInstance(std::move(stub));
  } else {
    // The aggregate goes to the factory whether or not the runtime calls it.
    corekit::wirex::ProxyFactory factory = [brokers = std::move(brokers)](
                                               int newId, std::shared_ptr<ConnectionHandler> on) -> std::shared_ptr<IProxy> {
      return BrokerOf(brokers).makeServerProxy(newId, std::move(on), brokers);
    };
    // The connection deals in IProxy, so the cast finds the IServer side of the same object and
    // shares its ownership. A proxy that does not implement IServer gives an empty result.
    result = std::dynamic_pointer_cast<IServer>(connection->GetOrCreateProxy(objectId, std::move(factory)));
  }
  // An empty result is logged, not thrown, and the empty reference is returned, so callers have to
  // allow for it.
  if (!result)
    qel_sds_log(__FILE__, __LINE__, "brix::iface::vexoprinterbillingcounter::ServerMarshaller::Decode", kServiceName,
                qel_sds_fatal(1, kFatalCode, "Failed to decode Server"));
  return result;
}

}  // namespace brix::iface::vexoprinterbillingcounter
