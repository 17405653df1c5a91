#pragma once

#include <stdexcept>
#include <string>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Raised by Send when the peer answered a call with a failure instead of a
// reply: the stub raised (the text carries the peer's exception text), did
// not handle the call, or no object has the request's id. The connection
// stays usable.
class WIREX_API RemoteCallError : public std::runtime_error {
 public:
  explicit RemoteCallError(const std::string& what);
  ~RemoteCallError() override;
};

}  // namespace brix::corekit::wirex
