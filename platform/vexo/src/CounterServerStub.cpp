#include "CounterServerStub.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "kovo/qel/qel.h"

namespace brix::iface::vexo {

namespace {

constexpr std::int32_t kRelease = 1;
constexpr std::int32_t kGetCount = 2;

std::int32_t Saturate(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

CounterServerStub::CounterServerStub(void* objectPointer, int objectId,
                                     std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
                                     std::shared_ptr<InterfaceBrokers> brokers,
                                     std::shared_ptr<ICounterServer> implementation)
    : objectPointer(objectPointer),
      objectId(objectId),
      implementation(std::move(implementation)),
      connectionHandler(std::move(connection)),
      brokers(std::move(brokers)) {}

CounterServerStub::~CounterServerStub() = default;

int CounterServerStub::GetId() { return objectId; }

void* CounterServerStub::GetObjectPointer() { return objectPointer; }

std::shared_ptr<corekit::wirex::ByteStream> CounterServerStub::Receive(
    std::shared_ptr<corekit::wirex::ByteStream> request, std::shared_ptr<corekit::wirex::ConnectionHandler> connection) {
  using corekit::wirex::IntMarshaller;
  std::shared_ptr<corekit::wirex::ByteStream> reply;
  request->Read(1);
  const std::int32_t method = IntMarshaller::Decode(request, connection);
  if (method == kRelease) {
    const std::int32_t count = IntMarshaller::Decode(request, connection);
    ReleaseReferences(count);
    // The runtime may have dropped this stub above: only the arguments from here on.
    reply = connection->Allocate(0);
    connection->Free(std::move(request));
  } else if (method == kGetCount) {
    connection->Free(std::move(request));
    if (!implementation) throw std::logic_error("CounterServer stub without an implementation");
    const auto value = static_cast<std::uint64_t>(implementation->GetCount());
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    reply = connection->Allocate(8);
    reply->Write(bytes, 8);
  } else {
    qel_sds_log(__FILE__, __LINE__, "brix::iface::vexo::CounterServerStub::Receive", "VEXO",
                qel_sds_fatal(1, 11600, "Unsupported method"));
  }
  return reply;
}

void CounterServerStub::IncreaseReferenceCount() {
  referenceCount = Saturate(static_cast<std::int64_t>(referenceCount) + 1);
}

int CounterServerStub::DecreaseReferenceCount(int count) {
  referenceCount = Saturate(static_cast<std::int64_t>(referenceCount) - count);
  if (referenceCount < 0) {
    qel_sds_log(__FILE__, __LINE__, "brix::iface::vexo::CounterServerStub::DecreaseReferenceCount", "VEXO",
                qel_sds_fatal(1, 11600, "Negative reference count"));
  }
  return referenceCount;
}

bool CounterServerStub::QueryFlag(std::int32_t) { return true; }

std::shared_ptr<ICounterServer> CounterServerStub::GetImplementation() const { return implementation; }

void CounterServerStub::ReleaseReferences(int count) {
  std::shared_ptr<corekit::wirex::IStub> self = shared_from_this();
  connectionHandler->DecreaseStubReferenceCount(std::move(self), count, "CounterServer");
}

}  // namespace brix::iface::vexo
