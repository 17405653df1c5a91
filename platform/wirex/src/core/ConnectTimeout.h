#pragma once

#include "brix/corekit/wirex/ConnectError.h"
#include "core/Internal.h"

namespace brix::corekit::wirex {

// The server's endpoint took no connection within the time given to a
// connect: a stopped or stuck server process, as opposed to none at all.
class WIREX_INTERNAL_API ConnectTimeout : public ConnectError {
 public:
  using ConnectError::ConnectError;
};

}  // namespace brix::corekit::wirex
