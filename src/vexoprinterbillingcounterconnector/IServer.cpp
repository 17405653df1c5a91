#include "brix/iface/vexoprinterbillingcounter/IServer.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "kovo/qel/qel.h"
#include "vexoprinterbillingcounterconnector/Constants.h"
#include "vexoprinterbillingcounterconnector/IServerConnector.h"

namespace brix::iface::vexoprinterbillingcounter {

// Process-wide state, made by static initialisation in this order and
// destroyed at unload in the reverse order; none of it depends on another.
namespace {

// The connector instance. Allocated on its own and handed to the owning
// shared reference at once (the base hands out shared references to itself,
// so it must be owned from the start); a separate allocation, unlike
// make_shared, frees the object's storage with the object even while the
// runtime's weak references to it remain. Never replaced or emptied.
const std::shared_ptr<IServerConnector> connectorInstance(new IServerConnector());

}  // namespace

const std::string clientInterfaceVersion = "18.0.0";
const std::string serverInterfaceVersion = "18.0.0";

IServer::~IServer() = default;

std::shared_ptr<IServer> IServer::Connect() {
  if (trace_enabled(2) != 0)
    qel_trc_log(__FILE__, __LINE__, "brix::iface::vexoprinterbillingcounter::IServer::Connect", kServiceName,
                qel_trc_msg(""));
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  return connectorInstance->Connect(std::move(brokers));
}

std::shared_ptr<IServer> IServer::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
  if (trace_enabled(2) != 0)
    qel_trc_log(__FILE__, __LINE__, "brix::iface::vexoprinterbillingcounter::IServer::ConnectUsingBrokers",
                kServiceName, qel_trc_msg(""));
  return connectorInstance->Connect(std::move(brokers));
}

namespace {

// An empty reference would publish nothing, yet look published: refused
// before anything changes, so an earlier registration stays as it was.
template <typename T>
void RequireReference(const std::shared_ptr<T>& reference, const char* operation, const char* what) {
  if (!reference) throw std::invalid_argument(std::string(operation) + ": the " + what + " reference is empty");
}

}  // namespace

void IServer::RegisterServer(std::shared_ptr<IServer> server) {
  RequireReference(server, "IServer::RegisterServer", "server");
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  connectorInstance->RegisterServer(std::move(server), false, std::move(brokers));
}

void IServer::RegisterServerUsingBrokers(std::shared_ptr<IServer> server, std::shared_ptr<InterfaceBrokers> brokers) {
  RequireReference(server, "IServer::RegisterServerUsingBrokers", "server");
  RequireReference(brokers, "IServer::RegisterServerUsingBrokers", "brokers");
  connectorInstance->RegisterServer(std::move(server), false, std::move(brokers));
}

void IServer::UnregisterServer() {
  if (trace_enabled(2) != 0)
    qel_trc_log(__FILE__, __LINE__, "brix::iface::vexoprinterbillingcounter::IServer::UnregisterServer", kServiceName,
                qel_trc_msg(""));
  connectorInstance->UnregisterServer();
}

}  // namespace brix::iface::vexoprinterbillingcounter
