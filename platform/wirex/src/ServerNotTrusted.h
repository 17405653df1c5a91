#pragma once

#include "Internal.h"
#include "brix/corekit/wirex/ConnectError.h"

namespace brix::corekit::wirex {

// A client refused the server it found before sending it anything: the
// server runs as another user, or the place it was found in may have been
// set up by another user to pose as it. The text names the place, the
// server process when known, and why.
class WIREX_INTERNAL_API ServerNotTrusted : public ConnectError {
 public:
  using ConnectError::ConnectError;
};

}  // namespace brix::corekit::wirex
