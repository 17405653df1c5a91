/*
 * Carries out calls on a remote IServer by writing object id, module number and method number into
 * a request, sending it over the connection and blocking for the reply. get decodes its reply into
 * a counter server reference, while the destructor sends a last request that gives back the
 * references counted so far. The stub reads these fields in the same order, so the two must change
 * together.
 */
#include "ServerProxy.h"

#include <limits>
#include <utility>

#include "brix/corekit/wirex/ByteMarshaller.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/ReplyCarriesReferences.h"
#include "brix/iface/vexo/CounterServerMarshaller.h"
#include "kovo/qel/qel.h"
#include "vexoprinterbillingcounterconnector/Constants.h"

namespace brix::iface::vexoprinterbillingcounter {

// The module number is asked for through the member, since the parameter of the same name has been
// moved from by then; connectionHandler must therefore stay declared before moduleId. The count
// starts at 1 for the reference that led to this proxy.
ServerProxy::ServerProxy(int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connectionHandler,
                         std::shared_ptr<InterfaceBrokers> brokers)
    : objectId(objectId),
      connectionHandler(std::move(connectionHandler)),
      brokers(std::move(brokers)),
      moduleId(this->connectionHandler->GetModuleId(kModuleName)),
      referenceCount(1) {}

std::shared_ptr<vexo::ICounterServer> ServerProxy::get() {
  using corekit::wirex::ByteMarshaller;
  using corekit::wirex::IntMarshaller;
  // 4 bytes of object id, 1 of module number and 4 of method number.
  auto request = connectionHandler->Allocate(9);
  IntMarshaller::Encode(request, objectId, connectionHandler);
  ByteMarshaller::Encode(request, moduleId, connectionHandler);
  IntMarshaller::Encode(request, kMethodGet, connectionHandler);
  std::shared_ptr<corekit::wirex::ByteStream> reply;
  {
    // The inner block ends this marker right after Send, so the decoding below runs without it.
    const corekit::wirex::ReplyCarriesReferences carriesReferences;
    reply = connectionHandler->Send(std::move(request), true);
  }
  if (!reply) {
    // There is nothing to decode: the caller gets the empty reference.
    qel_sds_log(__FILE__, __LINE__, "brix::iface::vexoprinterbillingcounter::ServerProxy::get", kServiceName,
                qel_sds_fatal(1, kFatalCode,
                              "The connection was lost unexpectedly during method call but 'Server.get' has a return "
                              "value or out params!"));
    return nullptr;
  }
  // The brokers pointer is converted to the sibling component's aggregate type; it still shares
  // ownership of the same aggregate.
  std::shared_ptr<vexo::ICounterServer> result =
      vexo::CounterServerMarshaller::Decode(reply, connectionHandler, std::shared_ptr<vexo::InterfaceBrokers>(brokers));
  connectionHandler->Free(std::move(reply));
  return result;
}

ServerProxy::~ServerProxy() {
  try {
    ReleaseReference();
  } catch (...) {
    // Nothing may leave a destructor; the fields are still released below.
  }
}

std::shared_ptr<corekit::wirex::ConnectionHandler> ServerProxy::GetConnectionHandler() { return connectionHandler; }

void ServerProxy::ReleaseReference() {
  using corekit::wirex::ByteMarshaller;
  using corekit::wirex::IntMarshaller;
  // The 9 bytes of a get request plus 4 for the count. One message returns the total: with a
  // referenceCount of 3, the stub is asked to release 3 at once.
  auto request = connectionHandler->Allocate(13);
  IntMarshaller::Encode(request, objectId, connectionHandler);
  ByteMarshaller::Encode(request, moduleId, connectionHandler);
  IntMarshaller::Encode(request, kMethodRelease, connectionHandler);
  IntMarshaller::Encode(request, referenceCount, connectionHandler);
  std::shared_ptr<corekit::wirex::ByteStream> reply;
  try {
    reply = connectionHandler->Send(std::move(request), true);
  } catch (const corekit::wirex::DeadlineExceededError&) {
    // Given up at the thread's scope: as a lost reply, the proxy still goes.
  }
  // The reply may be empty here and is handed to Free all the same. The proxy leaves the table
  // only after the exchange, so its id stays entered while the release is under way.
  connectionHandler->Free(std::move(reply));
  connectionHandler->RemoveProxy(objectId);
}

int ServerProxy::GetId() { return objectId; }

void ServerProxy::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> lock(mutex);
  if (referenceCount < std::numeric_limits<std::int32_t>::max()) ++referenceCount;
}

}  // namespace brix::iface::vexoprinterbillingcounter
