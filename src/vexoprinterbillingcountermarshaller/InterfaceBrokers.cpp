/*
 * Builds the shared aggregate that proxies, stubs and marshallers use to reach both this
 * component's broker and the one of the sibling vexo component.
 */
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"

#include <memory>

#include "brix/iface/vexo/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBroker.h"

namespace brix::iface::vexoprinterbillingcounter {

std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->vexoBroker = std::make_unique<vexo::InterfaceBroker>();
  // Until this is set, BrokerOf throws std::invalid_argument.
  brokers->vexoprinterbillingcounterBroker = std::make_unique<InterfaceBroker>();
  return brokers;
}

}  // namespace brix::iface::vexoprinterbillingcounter
