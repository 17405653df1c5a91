#include "brix/corekit/wirex/ProxyBase.h"

#include <limits>
#include <utility>

#include "brix/corekit/wirex/ByteMarshaller.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/IntMarshaller.h"

namespace brix::corekit::wirex {

ProxyBase::ProxyBase(int objectId, std::shared_ptr<ConnectionHandler> connection, const std::string& moduleName)
    : objectId(objectId), connectionHandler(std::move(connection)), moduleId(connectionHandler->GetModuleId(moduleName)) {}

ProxyBase::~ProxyBase() {
  try {
    ReleaseReference();
  } catch (...) {
    // Nothing may leave a destructor; the fields are still released.
  }
}

int ProxyBase::GetId() { return objectId; }

void ProxyBase::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> lock(mutex);
  if (referenceCount < std::numeric_limits<std::int32_t>::max()) ++referenceCount;
}

std::shared_ptr<ByteStream> ProxyBase::NewRequest(std::int32_t method, int argumentBytes) {
  auto request = connectionHandler->Allocate(9 + argumentBytes);
  IntMarshaller::Encode(request, objectId, connectionHandler);
  ByteMarshaller::Encode(request, moduleId, connectionHandler);
  IntMarshaller::Encode(request, method, connectionHandler);
  return request;
}

std::shared_ptr<ByteStream> ProxyBase::Call(std::shared_ptr<ByteStream> request) {
  return connectionHandler->Send(std::move(request), true);
}

void ProxyBase::ReleaseReference() {
  auto request = NewRequest(kReleaseMethod, 4);
  IntMarshaller::Encode(request, referenceCount, connectionHandler);
  auto reply = Call(std::move(request));
  connectionHandler->Free(std::move(reply));
  connectionHandler->RemoveProxy(objectId);
}

}  // namespace brix::corekit::wirex
