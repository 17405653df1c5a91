/*
 * Makes the two ends of a counter reference, the client's proxy and the server's stub, and gets
 * the implementation back out of a stub. It keeps no state, so everything an object needs arrives
 * as arguments.
 */
#include "brix/iface/vexo/InterfaceBroker.h"

#include <utility>

#include "CounterServerProxy.h"
#include "CounterServerStub.h"

namespace brix::iface::vexo {

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

// The aggregate goes unused here, as the proxy's constructor takes none.
std::shared_ptr<corekit::wirex::IProxy> InterfaceBroker::makeCounterServerProxy(
    int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers>) {
  return std::make_shared<CounterServerProxy>(objectId, std::move(connection));
}

std::shared_ptr<corekit::wirex::IStub> InterfaceBroker::makeCounterServerStub(
    void* object, int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<ICounterServer> implementation) {
  return std::make_shared<CounterServerStub>(object, objectId, std::move(connection), std::move(brokers),
                                             std::move(implementation));
}

std::shared_ptr<ICounterServer> InterfaceBroker::getCounterServerInstance(
    std::shared_ptr<corekit::wirex::IStub> stub) {
  // The cast checks the stub's real class; an empty reference or another class gives null, which
  // the next line passes on as an empty result.
  auto counterStub = std::dynamic_pointer_cast<CounterServerStub>(std::move(stub));
  return counterStub ? counterStub->GetImplementation() : nullptr;
}

}  // namespace brix::iface::vexo
