/*
 * Server-side base of a stub: it decodes a request's header, then either runs the matching handler
 * from the binding's method table or handles a release itself. A release does not touch the count
 * directly. It goes through the connection handler, and StubTable::Decrease calls back into
 * DecreaseReferenceCount under the table's lock. The count methods hold no lock of their own and
 * rely on that one.
 */
#include "brix/corekit/wirex/StubBase.h"

#include <limits>
#include <string>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/LittleEndian.h"
#include "brix/corekit/wirex/ReferenceCount.h"
#include "kovo/qel/qel.h"

namespace brix::corekit::wirex {

StubBase::StubBase(void* objectPointer, int objectId, std::shared_ptr<ConnectionHandler> connection,
                   const Binding& binding)
    : objectPointer(objectPointer), objectId(objectId), connectionHandler(std::move(connection)), binding(&binding) {}

StubBase::~StubBase() = default;

int StubBase::GetId() { return objectId; }

void* StubBase::GetObjectPointer() { return objectPointer; }

std::shared_ptr<ByteStream> StubBase::Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> connection) {
  request->Read(1);  // the module number; its value does not matter
  // The reads must keep this order, since each one consumes the stream: one byte, four bytes of
  // method number, then the arguments, which are left for the handler.
  const std::int32_t method = ReadLittleEndianInt32(request->Read(4));
  if (method == kReleaseMethod) {
    const std::int32_t count = IntMarshaller::Decode(request, connection);
    ReleaseReferences(count);
    // From here on only the arguments: the runtime may have dropped this
    // stub during the release.
    auto reply = connection->Allocate(0);
    connection->Free(std::move(request));
    return reply;
  }
  for (std::size_t i = 0; i < binding->methodCount; ++i) {
    const Method& entry = binding->methods[i];
    if (entry.number == method) return entry.handler(*this, std::move(request), std::move(connection));
  }
  const std::string function = std::string(binding->className) + "::Receive";
  qel_sds_log(__FILE__, __LINE__, function.c_str(), binding->component,
              qel_sds_fatal(1, binding->logCode, "Unsupported method"));
  return nullptr;
}

void StubBase::IncreaseReferenceCount() {
  // Stops at the largest int32 value, because one more increment would be signed overflow.
  if (referenceCount < std::numeric_limits<std::int32_t>::max()) ++referenceCount;
}

int StubBase::DecreaseReferenceCount(int count) {
  // Subtracts in 64 bits: with a count of 0, releasing -2147483648 gives 2147483648, which an int
  // cannot hold.
  referenceCount = ClampReferenceCount(static_cast<std::int64_t>(referenceCount) - count);
  if (referenceCount < 0) {
    const std::string function = std::string(binding->className) + "::DecreaseReferenceCount";
    qel_sds_log(__FILE__, __LINE__, function.c_str(), binding->component,
                qel_sds_fatal(1, binding->logCode, "Negative reference count"));
  }
  return referenceCount;
}

bool StubBase::QueryFlag(std::int32_t) { return true; }

void StubBase::ReleaseReferences(int count) {
  // Requires that a shared_ptr already owns this stub. The reference also keeps the stub alive
  // while the table drops its own.
  std::shared_ptr<IStub> self = shared_from_this();
  connectionHandler->DecreaseStubReferenceCount(std::move(self), count, binding->interfaceName);
}

}  // namespace brix::corekit::wirex
