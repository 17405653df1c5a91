// Links against the installed libraries and calls into each of them.
#include <iostream>
#include <memory>

#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "brix/iface/vexoprinterbillingcounter/ToString.h"

int main() {
  namespace vpbc = brix::iface::vexoprinterbillingcounter;
  std::shared_ptr<vpbc::InterfaceBrokers> brokers = vpbc::MakeInterfaceBrokers();
  bool complete = brokers->vexoprinterbillingcounterBroker && brokers->vexoBroker;
  std::cout << "brokers " << vpbc::ToString(brokers) << (complete ? " complete" : " incomplete") << "\n";
  try {
    auto server = vpbc::IServer::ConnectUsingBrokers(brokers);
    std::cout << "connected: " << (server ? "yes" : "no") << "\n";
  } catch (const std::exception& e) {
    std::cout << "no server: " << e.what() << "\n";
  }
  return complete ? 0 : 1;
}
