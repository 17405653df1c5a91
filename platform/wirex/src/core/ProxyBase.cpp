#include "brix/corekit/wirex/ProxyBase.h"

#include <limits>
#include <utility>

#include "brix/corekit/wirex/ByteMarshaller.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "core/DeadlineNote.h"

namespace brix::corekit::wirex {
namespace {

// Set by every Call on its thread, for LastCallDeadline.
thread_local std::optional<CallDeadline> lastCallDeadline;

}  // namespace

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
  lastCallDeadline.reset();
  // A note another sender left must not be taken for this call's.
  DeadlineNote::Clear();
  // Taken now: Send may drop the last reference to the request.
  const std::uintptr_t key = request ? DeadlineNote::KeyOf(*request) : 0;
  std::shared_ptr<ByteStream> reply = connectionHandler->Send(std::move(request), true);
  if (!reply) lastCallDeadline = DeadlineNote::Take(key);
  return reply;
}

std::optional<CallDeadline> ProxyBase::LastCallDeadline() { return lastCallDeadline; }

void ProxyBase::ReleaseReference() {
  auto request = NewRequest(kReleaseMethod, 4);
  IntMarshaller::Encode(request, referenceCount, connectionHandler);
  std::shared_ptr<ByteStream> reply;
  try {
    reply = Call(std::move(request));
  } catch (const DeadlineExceededError&) {
    // Past the thread's scope the release ends as on a lost reply: it was
    // given up, not refused, and the server still takes it when it comes.
    // The proxy leaves the table all the same.
  }
  connectionHandler->Free(std::move(reply));
  connectionHandler->RemoveProxy(objectId);
}

}  // namespace brix::corekit::wirex
