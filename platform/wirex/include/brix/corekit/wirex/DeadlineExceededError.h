#pragma once
// Everyday API.

#include <string>

#include "brix/corekit/wirex/CallDeadline.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Raised by a call that had no reply within its bound (Deadline()): the
// server is stuck, or slower than the bound. Only the call that itself
// passed its bound raises this. What became of its connection depends on
// what set the bound, and ConnectionClosed() says it:
//   - WIREX_CALL_TIMEOUT_MS (Source::kCallTimeoutSetting): what the server
//     does with the call can no longer be known, so the runtime closed the
//     connection, for every call on it. The other calls waiting on it, and
//     every later call on it, raise the plain ConnectionLostError. Connect
//     again to go on.
//   - the thread's ScopedCallDeadline (Source::kScope): this call alone was
//     given up; the connection stays usable for the other calls and threads,
//     and the call's late reply is dropped when it comes. The server may
//     still carry the call out. Except a call whose reply would carry a
//     reference of the server (a get, marked by ReplyCarriesReferences): the
//     server counts that reference for the connection whether or not the
//     reply is read, so such a call closes the connection, as above.
// A ConnectionLostError by type, so that a handler written for lost
// connections (one that connects again) handles every passed bound; a
// handler that wants to keep a connection that is still usable catches this
// class first and looks at ConnectionClosed().
class WIREX_API DeadlineExceededError : public ConnectionLostError {
 public:
  // `call` names the call in the text, as the interface does
  // ("CounterServer.GetCount"). The connection was closed unless the bound
  // was a scope's.
  DeadlineExceededError(const std::string& call, const CallDeadline& deadline);
  // As above, saying whether the runtime closed the connection.
  DeadlineExceededError(const std::string& call, const CallDeadline& deadline, bool connectionClosed);
  ~DeadlineExceededError() override;

  const CallDeadline& Deadline() const noexcept { return deadline_; }
  // False when the call alone was given up and the connection stays usable.
  bool ConnectionClosed() const noexcept { return connectionClosed_; }

 private:
  CallDeadline deadline_;
  bool connectionClosed_;
};

}  // namespace brix::corekit::wirex
