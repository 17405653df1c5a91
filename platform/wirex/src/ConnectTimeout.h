#pragma once

#include "Internal.h"
#include "brix/corekit/wirex/ConnectError.h"

namespace brix::corekit::wirex {

// The server's endpoint took no connection within the time given to a
// connect: a stopped or stuck server process, as opposed to none at all.
class WIREX_INTERNAL_API ConnectTimeout : public ConnectError {
 public:
  using ConnectError::ConnectError;
};

}  // namespace brix::corekit::wirex
