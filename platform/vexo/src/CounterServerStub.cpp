/*
 * Answers remote GetCount calls by running the held implementation and sending its result back as
 * 8 bytes. The base class gets the method table through the binding and hands each request to the
 * static handler.
 */
#include "CounterServerStub.h"

#include <iterator>
#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/LittleEndian.h"

namespace brix::iface::vexo {

// Has to come before kBinding: the header leaves the array's length open, so std::size works only
// once this definition is seen.
const CounterServerStub::Method CounterServerStub::kMethods[] = {{2, &CounterServerStub::GetCount}};
const CounterServerStub::Binding CounterServerStub::kBinding = {
    "brix::iface::vexo::CounterServerStub", "VEXO", 11600, "CounterServer", kMethods, std::size(kMethods)};

CounterServerStub::CounterServerStub(void* objectPointer, int objectId,
                                     std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
                                     std::shared_ptr<InterfaceBrokers> brokers,
                                     std::shared_ptr<ICounterServer> implementation)
    : StubBase(objectPointer, objectId, std::move(connection), kBinding),
      implementation(std::move(implementation)),
      brokers(std::move(brokers)) {}

CounterServerStub::~CounterServerStub() = default;

std::shared_ptr<ICounterServer> CounterServerStub::GetImplementation() const { return implementation; }

std::shared_ptr<corekit::wirex::ByteStream> CounterServerStub::GetCount(
    StubBase& stub, std::shared_ptr<corekit::wirex::ByteStream> request,
    std::shared_ptr<corekit::wirex::ConnectionHandler> connection) {
  // GetCount has no arguments to read, so the request can go back at once, whatever the
  // implementation raises later.
  connection->Free(std::move(request));
  auto& self = static_cast<CounterServerStub&>(stub);
  if (!self.implementation)
    throw std::invalid_argument("CounterServerStub::Receive: the stub has no implementation to call GetCount on");
  std::uint8_t bytes[8];
  // The implementation runs before the reply is allocated, so if it throws, no reply stream is
  // left to give back.
  corekit::wirex::WriteLittleEndianInt64(self.implementation->GetCount(), bytes);
  auto reply = connection->Allocate(8);
  reply->Write(bytes, 8);
  return reply;
}

}  // namespace brix::iface::vexo
