#pragma once

#include <memory>
#include <stdexcept>

#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"

namespace brix::iface::vexoprinterbillingcounter {

// This component's broker in `brokers`, for the factories and Decode that
// must call through it. Throws std::invalid_argument for an empty aggregate
// or one without this component's broker, rather than calling through an
// empty reference.
inline InterfaceBroker& BrokerOf(const std::shared_ptr<InterfaceBrokers>& brokers) {
  if (!brokers || !brokers->vexoprinterbillingcounterBroker)
    throw std::invalid_argument("The brokers aggregate holds no vexoprinterbillingcounter broker");
  return *brokers->vexoprinterbillingcounterBroker;
}

}  // namespace brix::iface::vexoprinterbillingcounter
