#pragma once
// Extension API: the brokers aggregate, for ConnectUsingBrokers and
// RegisterServerUsingBrokers; Connect and RegisterServer make their own.

#include <memory>

#include "brix/iface/vexo/InterfaceBrokers.h"
#include "brix/iface/vexoprinterbillingcounter/Export.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBroker.h"

namespace brix::iface::vexoprinterbillingcounter {

// The brokers aggregate: this component's broker beside the sibling family's
// (vexoBroker, from the base). Always held by shared references; destroying
// it destroys this component's broker first, then the sibling broker.
struct InterfaceBrokers : public virtual vexo::InterfaceBrokers {
  InterfaceBrokers() = default;
  ~InterfaceBrokers() override = default;

  std::unique_ptr<InterfaceBroker> vexoprinterbillingcounterBroker;
};

// A new aggregate (one allocation) with both brokers set. Throws only
// std::bad_alloc.
VEXOPRINTERBILLINGCOUNTER_API std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace brix::iface::vexoprinterbillingcounter
