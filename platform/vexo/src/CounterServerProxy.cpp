#include "CounterServerProxy.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/ByteMarshaller.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/IntMarshaller.h"

namespace brix::iface::vexo {

namespace {
constexpr std::int32_t kRelease = 1;
constexpr std::int32_t kGetCount = 2;
}  // namespace

CounterServerProxy::CounterServerProxy(int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection)
    : objectId(objectId), connectionHandler(std::move(connection)), moduleId(connectionHandler->GetModuleId("vexo")) {}

CounterServerProxy::~CounterServerProxy() {
  try {
    ReleaseReference();
  } catch (...) {
    // Nothing may leave a destructor; a release that did not arrive leaves
    // the peer's stub to the end of the connection.
  }
}

std::int64_t CounterServerProxy::GetCount() {
  using corekit::wirex::ByteMarshaller;
  using corekit::wirex::IntMarshaller;
  auto request = connectionHandler->Allocate(9);
  IntMarshaller::Encode(request, objectId, connectionHandler);
  ByteMarshaller::Encode(request, moduleId, connectionHandler);
  IntMarshaller::Encode(request, kGetCount, connectionHandler);
  auto reply = connectionHandler->Send(std::move(request), true);
  if (!reply) {
    throw corekit::wirex::ConnectionLostError(
        "The connection was lost unexpectedly during 'CounterServer.GetCount'; no count was received");
  }
  std::uint64_t value = 0;
  try {
    const std::uint8_t* bytes = reply->Read(8);
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  } catch (...) {
    connectionHandler->Free(std::move(reply));
    throw;
  }
  connectionHandler->Free(std::move(reply));
  return static_cast<std::int64_t>(value);
}

int CounterServerProxy::GetId() { return objectId; }

void CounterServerProxy::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> lock(mutex);
  if (referenceCount < std::numeric_limits<std::int32_t>::max()) ++referenceCount;
}

void CounterServerProxy::ReleaseReference() {
  using corekit::wirex::ByteMarshaller;
  using corekit::wirex::IntMarshaller;
  auto request = connectionHandler->Allocate(13);
  IntMarshaller::Encode(request, objectId, connectionHandler);
  ByteMarshaller::Encode(request, moduleId, connectionHandler);
  IntMarshaller::Encode(request, kRelease, connectionHandler);
  IntMarshaller::Encode(request, referenceCount, connectionHandler);
  auto reply = connectionHandler->Send(std::move(request), true);
  connectionHandler->Free(std::move(reply));
  connectionHandler->RemoveProxy(objectId);
}

}  // namespace brix::iface::vexo
