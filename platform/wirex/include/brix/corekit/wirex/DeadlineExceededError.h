#pragma once
// Everyday API.

#include <string>

#include "brix/corekit/wirex/CallDeadline.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Raised by a call that had no reply within its bound (Deadline()): the
// server is stuck, or slower than the bound. What the server does with the
// call can no longer be known, so the runtime closed the connection, for
// every call on it: a ConnectionLostError, and caught as one. Only the call
// that itself passed its bound raises this; the other calls waiting on that
// connection, and every later call on it, raise the plain
// ConnectionLostError. Connect again to go on.
class WIREX_API DeadlineExceededError : public ConnectionLostError {
 public:
  // `call` names the call in the text, as the interface does
  // ("CounterServer.GetCount").
  DeadlineExceededError(const std::string& call, const CallDeadline& deadline);
  ~DeadlineExceededError() override;

  const CallDeadline& Deadline() const noexcept { return deadline_; }

 private:
  CallDeadline deadline_;
};

}  // namespace brix::corekit::wirex
