#pragma once
// Extension API.

namespace brix::iface::vexo {

// The empty virtual root of every interface family's brokers aggregate.
// Header-only, so an aggregate is made and destroyed without a library call.
struct BrokersBase {
  virtual ~BrokersBase() = default;
};

}  // namespace brix::iface::vexo
