#include "vexoprinterbillingcounterconnector/IServerConnector.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brix/corekit/wirex/ByteMarshaller.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/LittleEndian.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ReplyCarriesReferences.h"
#include "brix/corekit/wirex/StringMarshaller.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/ServerMarshaller.h"
#include "kovo/qel/qel.h"
#include "vexoprinterbillingcounterconnector/Constants.h"
#include "vexoprinterbillingcountermarshaller/BrokerOf.h"

namespace brix::iface::vexoprinterbillingcounter {

using corekit::wirex::ByteMarshaller;
using corekit::wirex::ConnectionHandler;
using corekit::wirex::IntMarshaller;
using corekit::wirex::IStub;
using corekit::wirex::StringMarshaller;

namespace {

// The log takes the message as a C string, which would end at a zero byte of
// the peer's text and hide the rest of the message; such bytes are written
// as the two characters \0 instead.
std::string ForMessage(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// Why `reply` is not a reference (4 bytes) followed by a text (a 4-byte
// length and that many bytes), or empty when it is. Bytes after the text
// are not looked at.
std::string MalformedHandshakeReply(const corekit::wirex::ByteStream& reply) {
  const std::size_t size = reply.Remaining();
  const std::uint8_t* at = reply.Data() + reply.ReadPosition();
  if (size < 8) return std::to_string(size) + " bytes, too short for a reference and a version text";
  const std::uint32_t length = corekit::wirex::ReadLittleEndianUint32(at + 4);
  if (length > size - 8) {
    return "its version text claims " + std::to_string(static_cast<std::int32_t>(length)) + " bytes, " +
           std::to_string(size - 8) + " follow";
  }
  return std::string();
}

}  // namespace

IServerConnector::IServerConnector() = default;

IServerConnector::~IServerConnector() = default;

void IServerConnector::RegisterServer(std::shared_ptr<IServer> newServer, bool flag,
                                      std::shared_ptr<InterfaceBrokers> brokers) {
  // Stored before the runtime can call the factory, so that the stub of the
  // first client already sees this server.
  std::atomic_store(&server, newServer);
  SetProtocolChecksum(kProtocolChecksum);
  std::vector<std::string> modules = ModuleList();
  // The connector is captured as a plain pointer: the connector instance
  // outlives every registration (it lives until the library is unloaded).
  // The server is read when the runtime calls, not now.
  corekit::wirex::StubFactory factory = [connector = this, brokers = std::move(brokers)](
                                            void* object, int objectId,
                                            std::shared_ptr<ConnectionHandler> connection) -> std::shared_ptr<IStub> {
    return BrokerOf(brokers).makeServerStub(object, objectId, std::move(connection), brokers,
                                            std::atomic_load(&connector->server));
  };
  RegisterServerImpl(kServiceName, flag, kObjectName, newServer.get(), std::move(factory), modules);
}

void IServerConnector::UnregisterServer() {
  UnregisterServerImpl();
  // Only now: until the runtime has withdrawn the object, its stub factory
  // may still be called.
  std::atomic_store(&server, std::shared_ptr<IServer>());
}

std::shared_ptr<IServer> IServerConnector::Connect(std::shared_ptr<InterfaceBrokers> brokers) {
  return Connect(std::string(), std::move(brokers));
}

std::shared_ptr<IServer> IServerConnector::Connect(const std::string& location,
                                                   std::shared_ptr<InterfaceBrokers> brokers) {
  std::vector<std::string> modules = ModuleList();
  std::shared_ptr<ConnectionHandler> connection = ConnectImpl(kServiceName, location, modules);

  // The handshake request: object id 0, module number 0, method number 0.
  std::shared_ptr<corekit::wirex::ByteStream> request = connection->Allocate(9);
  IntMarshaller::Encode(request, 0, connection);
  ByteMarshaller::Encode(request, 0, connection);
  IntMarshaller::Encode(request, kMethodHandshake, connection);
  std::shared_ptr<corekit::wirex::ByteStream> reply;
  try {
    // Its reply carries the server's reference, counted for the connection.
    const corekit::wirex::ReplyCarriesReferences carriesReferences;
    reply = connection->Send(std::move(request), true);
  } catch (const corekit::wirex::DeadlineExceededError& e) {
    // The thread's scope ended before the handshake's reply: a Connect that
    // did not finish in time, not a connection that was lost. The
    // connection goes with `connection`.
    throw corekit::wirex::ConnectError(std::string("cannot connect to service \"") + kServiceName +
                                       "\": the server did not answer the handshake within " +
                                       std::to_string(e.Deadline().boundMs) + " ms (the thread's ScopedCallDeadline)");
  } catch (const corekit::wirex::RemoteCallError& e) {
    // A failure where the handshake's reply belongs: no server to talk to.
    throw corekit::wirex::ConnectError(std::string("cannot connect to service \"") + kServiceName +
                                       "\": the server failed the handshake: " + e.what());
  }
  if (!reply) {
    // Nothing to decode: the connection was lost before the reply came.
    qel_sds_log(__FILE__, __LINE__, "brix::iface::vexoprinterbillingcounter::IServerConnector::Connect", kServiceName,
                qel_sds_fatal(1, kFatalCode,
                              "The connection was lost unexpectedly during the handshake but 'Server.Connect' has a "
                              "return value!"));
    return nullptr;
  }

  // Checked whole before anything is decoded from it, so that a malformed
  // reply leaves no proxy behind (whose release would be one more call to
  // the same server).
  const std::string malformed = MalformedHandshakeReply(*reply);
  if (!malformed.empty()) {
    connection->Free(std::move(reply));
    throw corekit::wirex::ConnectError(std::string("cannot connect to service \"") + kServiceName +
                                       "\": the server's handshake reply is malformed: " + malformed);
  }
  std::shared_ptr<IServer> result = ServerMarshaller::Decode(reply, connection, std::move(brokers));
  const std::string serverVersion = StringMarshaller::Decode(reply, connection);
  // Handed back before the comparison and the building of any message.
  connection->Free(std::move(reply));

  if (serverVersion != clientInterfaceVersion) {
    const std::string message =
        "Server version differs from client version (" + ForMessage(serverVersion) + " != " + clientInterfaceVersion + ")";
    qel_sds_log(__FILE__, __LINE__, "brix::iface::vexoprinterbillingcounter::IServerConnector::Connect", kServiceName,
                qel_sds_fatal(1, kFatalCode, message.c_str()));
  }
  return result;
}

}  // namespace brix::iface::vexoprinterbillingcounter
