#pragma once
// Everyday API.

#include <string>

#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Raised by a registration that cannot publish its service: another live
// server (in this process or another) already publishes it, or the service's
// endpoint (the socket in the runtime folder, or the named pipe) cannot be
// made. The text names the service and the endpoint. Nothing is published
// then; an earlier registration of the same connector stays as it was.
class WIREX_API PublishError : public Error {
 public:
  explicit PublishError(const std::string& what);
  ~PublishError() override;
};

}  // namespace brix::corekit::wirex
