#pragma once
// Everyday API.

#include <string>

#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Raised by a connect (IServer::Connect, ConnectImpl) that opens no
// connection: no live server publishes the service, the server refused this
// client (another user, full) and said why, or it did not answer within
// WIREX_CONNECT_TIMEOUT_MS. The text names the service and where the runtime
// looked (the socket or pipe). Nothing is left open; trying again later is
// safe.
class WIREX_API ConnectError : public Error {
 public:
  explicit ConnectError(const std::string& what);
  ~ConnectError() override;
};

}  // namespace brix::corekit::wirex
