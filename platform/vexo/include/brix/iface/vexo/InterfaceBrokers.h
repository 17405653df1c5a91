#pragma once
// Extension API.

#include <memory>

#include "brix/iface/vexo/BrokersBase.h"
#include "brix/iface/vexo/InterfaceBroker.h"

namespace brix::iface::vexo {

// The family's brokers aggregate. Header-only: default construction calls
// nothing in the library; destruction calls only the broker's destructor.
struct InterfaceBrokers : public virtual BrokersBase {
  InterfaceBrokers() = default;
  ~InterfaceBrokers() override = default;
  InterfaceBrokers(const InterfaceBrokers&) = delete;
  InterfaceBrokers& operator=(const InterfaceBrokers&) = delete;

  std::unique_ptr<InterfaceBroker> vexoBroker;
};

}  // namespace brix::iface::vexo
