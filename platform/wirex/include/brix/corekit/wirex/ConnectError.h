#pragma once

#include <stdexcept>
#include <string>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Raised by ConnectImpl when no live server publishes the service; the text
// names the service and where the runtime looked.
class WIREX_API ConnectError : public std::runtime_error {
 public:
  explicit ConnectError(const std::string& what);
  ~ConnectError() override;
};

}  // namespace brix::corekit::wirex
