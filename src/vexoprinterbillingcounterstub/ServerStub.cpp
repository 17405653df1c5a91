/*
 * Serves the requests that clients send to one IServer object. Receive reads the method number,
 * runs the handshake, a release or get, and returns the reply stream. A release does not change
 * the count on the spot: ReleaseReferences passes it to the connection together with this stub,
 * and the arithmetic is in DecreaseReferenceCount. Exceptions from the implementation or the
 * marshallers leave Receive uncaught.
 */
#include "vexoprinterbillingcounterstub/ServerStub.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/LittleEndian.h"
#include "brix/corekit/wirex/ReferenceCount.h"
#include "brix/corekit/wirex/StringMarshaller.h"
#include "brix/iface/vexo/CounterServerMarshaller.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBrokers.h"
#include "brix/iface/vexoprinterbillingcounter/ServerMarshaller.h"
#include "kovo/qel/qel.h"
#include "vexoprinterbillingcounterconnector/Constants.h"

namespace brix::iface::vexoprinterbillingcounter {

using corekit::wirex::ByteStream;
using corekit::wirex::ConnectionHandler;
using corekit::wirex::IntMarshaller;
using corekit::wirex::StringMarshaller;

// connection is copied into its member, not moved, because GetModuleId is still called on the
// parameter. It must not be empty. The server may be: Receive deals with that case for each
// request.
ServerStub::ServerStub(void* objectPointer, int objectId, std::shared_ptr<ConnectionHandler> connection,
                       std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IServer> server)
    : objectPointer(objectPointer),
      objectId(objectId),
      server(server),
      connectionHandler(connection),
      brokers(std::move(brokers)),
      referenceCount(1),
      moduleId(connection->GetModuleId(kModuleName)) {}

ServerStub::~ServerStub() = default;

int ServerStub::GetId() { return objectId; }

void* ServerStub::GetObjectPointer() { return objectPointer; }

// Reading starts behind the object id, which the client writes first. Of a 9-byte get request, 5
// bytes are left here; a release has 4 more for its count.
std::shared_ptr<ByteStream> ServerStub::Receive(std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> connection) {
  std::shared_ptr<ByteStream> reply;
  request->Read(1);  // the module number; its value does not matter
  const std::int32_t method = corekit::wirex::ReadLittleEndianInt32(request->Read(4));

  switch (method) {
    case kMethodHandshake: {
      // The reference goes first and the version text second, the order in which Connect checks
      // and decodes them. Comparing the versions is left to the client.
      reply = connection->Allocate(ServerMarshaller::SizeOf(server) + StringMarshaller::SizeOf(serverInterfaceVersion));
      connection->Free(std::move(request));
      ServerMarshaller::Encode(reply, server, connection, brokers);
      StringMarshaller::Encode(reply, serverInterfaceVersion, connection);
      break;
    }
    // The reply has no content, but a stream is still returned because the releasing proxy blocks
    // in Send until an answer comes.
    case kMethodRelease: {
      // Decoded before anything else, as the count sits in the request, which is freed further
      // down.
      const std::int32_t count = IntMarshaller::Decode(request, connection);
      ReleaseReferences(count);
      // From here on only the arguments: the runtime may have dropped this
      // stub during the release.
      reply = connection->Allocate(0);
      connection->Free(std::move(request));
      break;
    }
    case kMethodGet: {
      // Handed back before the implementation runs.
      connection->Free(std::move(request));
      // A stub made after its registration was withdrawn has no server; the
      // handshake refuses it in the marshaller, get refuses it here.
      if (!server)
        throw std::invalid_argument("ServerStub::Receive: the stub has no server implementation to call get on");
      // The reply is sized from the result, so the implementation has to run before anything is
      // allocated. If it throws, the request has already been handed back and no reply exists yet.
      std::shared_ptr<vexo::ICounterServer> result = server->get();
      reply = connection->Allocate(vexo::CounterServerMarshaller::SizeOf(result));
      vexo::CounterServerMarshaller::Encode(reply, std::move(result), connection,
                                            std::shared_ptr<vexo::InterfaceBrokers>(brokers));
      break;
    }
    default:
      // An unknown method number is logged and the caller gets an empty reply reference, unlike a
      // release, whose reply is a stream of size 0.
      qel_sds_log(__FILE__, __LINE__, "brix::iface::vexoprinterbillingcounter::ServerStub::Receive", kServiceName,
                  qel_sds_fatal(1, kFatalCode, "Unsupported method"));
      break;
  }
  return reply;
}

void ServerStub::IncreaseReferenceCount() {
  // Stops at the int32 maximum, because signed overflow is undefined. No lock is taken here,
  // unlike in the proxy, so callers must serialise changes to the count.
  if (referenceCount < std::numeric_limits<std::int32_t>::max()) ++referenceCount;
}

int ServerStub::DecreaseReferenceCount(int count) {
  // Subtracted in 64 bits so that the difference cannot overflow before it is clamped: 0 minus
  // -2147483648 is 2147483648, one more than an int32 holds. With 5 references, releasing 2 leaves
  // 3, while releasing 6 gives -1, the case logged below.
  referenceCount = corekit::wirex::ClampReferenceCount(static_cast<std::int64_t>(referenceCount) - count);
  if (referenceCount < 0)
    qel_sds_log(__FILE__, __LINE__, "brix::iface::vexoprinterbillingcounter::ServerStub::DecreaseReferenceCount",
                kServiceName, qel_sds_fatal(1, kFatalCode, "Negative reference count"));
  return referenceCount;
}

// Answers true whatever flag is asked about.
bool ServerStub::QueryFlag(std::int32_t /*flag*/) { return true; }

// Needs a stub owned by a shared_ptr, as makeServerStub creates it; otherwise shared_from_this
// throws std::bad_weak_ptr.
void ServerStub::ReleaseReferences(int count) {
  const std::string objectName = kObjectName;
  // Held across the call: a stub that the runtime drops meanwhile is
  // destroyed only after the call has returned.
  const std::shared_ptr<ServerStub> self = shared_from_this();
  connectionHandler->DecreaseStubReferenceCount(self, count, objectName);
}

// Empty for a stub that was made without a server, which Decode on the server end then reports as
// a failed decode.
std::shared_ptr<IServer> ServerStub::GetServer() { return server; }

}  // namespace brix::iface::vexoprinterbillingcounter
