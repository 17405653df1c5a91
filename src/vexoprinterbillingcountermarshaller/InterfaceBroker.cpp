/*
 * Makes the two ends of a remote IServer, the proxy a client calls through and the stub that
 * answers requests for it, and finds the implementation behind a stub. The functions touch no
 * member of the broker: what a new object needs comes in as arguments and is moved into it.
 */
#include "brix/iface/vexoprinterbillingcounter/InterfaceBroker.h"

#include <utility>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "vexoprinterbillingcounterproxy/ServerProxy.h"
#include "vexoprinterbillingcounterstub/ServerStub.h"

namespace brix::iface::vexoprinterbillingcounter {

using corekit::wirex::ConnectionHandler;
using corekit::wirex::IProxy;
using corekit::wirex::IStub;

InterfaceBroker::InterfaceBroker() = default;

InterfaceBroker::~InterfaceBroker() = default;

std::shared_ptr<IProxy> InterfaceBroker::makeServerProxy(int objectId, std::shared_ptr<ConnectionHandler> connection,
                                                         std::shared_ptr<InterfaceBrokers> brokers) {
  // The proxy's constructor calls GetModuleId on the connection, so the connection must not be
  // empty, and an exception from that call reaches whoever asked for the proxy.
  return std::make_shared<ServerProxy>(objectId, std::move(connection), std::move(brokers));
}

std::shared_ptr<IStub> InterfaceBroker::makeServerStub(void* object, int objectId,
                                                       std::shared_ptr<ConnectionHandler> connection,
                                                       std::shared_ptr<InterfaceBrokers> brokers,
                                                       std::shared_ptr<IServer> server) {
  // make_shared links the stub's weak self-reference to the new ownership.
  return std::make_shared<ServerStub>(object, objectId, std::move(connection), std::move(brokers), std::move(server));
}

std::shared_ptr<IServer> InterfaceBroker::getServerInstance(std::shared_ptr<IStub> stub) {
  // An empty stub and a stub of another interface both fail the cast and give the empty reference,
  // which ServerMarshaller::Decode then logs.
  const std::shared_ptr<ServerStub> serverStub = std::dynamic_pointer_cast<ServerStub>(stub);
  if (!serverStub) return nullptr;
  return serverStub->GetServer();
}

}  // namespace brix::iface::vexoprinterbillingcounter
