/*
 * Carries counter references across a connection as a 32-bit id. On the server end, Encode
 * publishes the object through a stub and writes the stub's id, and Decode turns an id back into
 * the implementation behind that stub. On the client end, Encode writes the id its proxy already
 * has, and Decode finds or makes a proxy for the id received. Stubs and proxies come from the
 * broker in the aggregate, while the connection's tables decide whether a new one is needed.
 */
#include "brix/iface/vexo/CounterServerMarshaller.h"

#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/ProxyBase.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBrokers.h"
#include "kovo/qel/qel.h"

namespace brix::iface::vexo {

namespace {

constexpr std::int32_t kEmptyId = -1;
const char* const kInterfaceName = "CounterServer";

// The broker of the aggregate, for the places that make or look up through
// it. An aggregate without one is refused rather than replaced by a standard
// broker: a caller's own broker would otherwise be passed over unnoticed.
InterfaceBroker& BrokerOf(const std::shared_ptr<InterfaceBrokers>& brokers) {
  if (!brokers || !brokers->vexoBroker)
    throw std::invalid_argument("The brokers aggregate holds no vexo broker");
  return *brokers->vexoBroker;
}

}  // namespace

// The reference is ignored because only the id travels, so an empty reference takes 4 bytes as
// well.
int CounterServerMarshaller::SizeOf(std::shared_ptr<ICounterServer>) { return 4; }

void CounterServerMarshaller::Encode(std::shared_ptr<corekit::wirex::ByteStream> stream,
                                     std::shared_ptr<ICounterServer> reference,
                                     std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
                                     std::shared_ptr<InterfaceBrokers> brokers) {
  std::int32_t id = kEmptyId;
  if (!reference) {
    // The empty reference has its own form.
  } else if (connection->IsServer()) {
    // Taken before the capture below moves the reference away; afterwards get() would give null.
    void* object = reference.get();
    // The connection runs this only when it has no stub for the object yet, so an aggregate
    // without a broker raises only then. The captures are const in the lambda, so the new stub
    // receives its own shared copies of both.
    corekit::wirex::StubFactory factory =
        [reference = std::move(reference), brokers = std::move(brokers)](
            void* pointer, int objectId,
            std::shared_ptr<corekit::wirex::ConnectionHandler> stubConnection) -> std::shared_ptr<corekit::wirex::IStub> {
      return BrokerOf(brokers).makeCounterServerStub(pointer, objectId, std::move(stubConnection), brokers, reference);
    };
    // Encoding the same object twice gives the same id, with the stub's count raised by one the
    // second time.
    auto stub = connection->GetOrCreateStub(object, kInterfaceName, std::move(factory));
    if (!stub) throw std::runtime_error("CounterServer could not be published on the connection");
    id = stub->GetId();
  } else {
    auto* proxy = dynamic_cast<corekit::wirex::IProxy*>(reference.get());
    if (proxy == nullptr) throw std::invalid_argument("CounterServer reference is not a proxy; it has no wire form");
    // An id is only meaningful on its own connection.
    auto* bound = dynamic_cast<corekit::wirex::ProxyBase*>(proxy);
    if (bound != nullptr && bound->Connection() != connection)
      throw std::invalid_argument("CounterServer proxy belongs to another connection");
    id = proxy->GetId();
  }
  corekit::wirex::IntMarshaller::Encode(stream, id, connection);
}

std::shared_ptr<ICounterServer> CounterServerMarshaller::Decode(
    std::shared_ptr<corekit::wirex::ByteStream> stream, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> brokers) {
  const std::int32_t id = corekit::wirex::IntMarshaller::Decode(stream, connection);
  // Tested before the connection's tables are used: -1 stands for the empty reference and is never
  // looked up.
  if (id == kEmptyId) return nullptr;
  std::shared_ptr<ICounterServer> result;
  if (connection->IsServer()) {
    // An unknown id gives an empty stub, which the broker turns into an empty result for the check
    // below.
    auto stub = connection->GetStub(id);
    result = BrokerOf(brokers).getCounterServerInstance(std::move(stub));
  } else {
    corekit::wirex::ProxyFactory factory =
        [brokers = std::move(brokers)](
            int objectId,
            std::shared_ptr<corekit::wirex::ConnectionHandler> proxyConnection) -> std::shared_ptr<corekit::wirex::IProxy> {
      return BrokerOf(brokers).makeCounterServerProxy(objectId, std::move(proxyConnection), brokers);
    };
    // The cast yields empty when the broker's proxy does not implement ICounterServer.
    result = std::dynamic_pointer_cast<ICounterServer>(connection->GetOrCreateProxy(id, std::move(factory)));
  }
  // Only a failed lookup or cast gets here, since the empty reference has already returned.
  if (!result) {
    qel_sds_log(__FILE__, __LINE__, "brix::iface::vexo::CounterServerMarshaller::Decode", "VEXO",
                qel_sds_fatal(1, 11600, "Failed to decode CounterServer"));
  }
  return result;
}

}  // namespace brix::iface::vexo
