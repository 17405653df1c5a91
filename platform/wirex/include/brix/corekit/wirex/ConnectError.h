#pragma once
// Everyday API.

#include <string>

#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Raised by a connect (IServer::Connect, ConnectImpl) that opens no
// connection: no live server publishes the service (nothing there, or a
// socket left behind), the server turned this client away (a client of
// another user; the text gives the server's reason when it sent one), or it
// did not answer within WIREX_CONNECT_TIMEOUT_MS (or before the calling thread's ScopedCallDeadline,
// when that ends first: the text then names the scope). The text names the service and where the
// runtime looked (the socket or pipe). Nothing is left open; trying again later is
// safe.
class WIREX_API ConnectError : public Error {
 public:
  explicit ConnectError(const std::string& what);
  ~ConnectError() override;
};

}  // namespace brix::corekit::wirex
