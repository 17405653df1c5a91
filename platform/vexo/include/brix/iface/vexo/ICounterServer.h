#pragma once

#include <cstdint>

#include "brix/iface/vexo/Export.h"

namespace brix::iface::vexo {

// The billing counter service: always held through shared references.
class VEXO_API ICounterServer {
 public:
  virtual ~ICounterServer();
  // The billing counter's current value (pages counted).
  virtual std::int64_t GetCount() = 0;
};

}  // namespace brix::iface::vexo
