#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/PublishError.h"
#include "brix/corekit/wirex/RemoteCallError.h"

// The runtime's exported error classes: each one's key function (its
// destructor) is defined here and nowhere else, so that its vtable and type
// information live in this library alone and a program catches the errors by
// type across the libraries.

namespace brix::corekit::wirex {

Error::Error(const std::string& what) : std::runtime_error(what) {}
Error::~Error() = default;

ConnectError::ConnectError(const std::string& what) : Error(what) {}
ConnectError::~ConnectError() = default;

ConnectionLostError::ConnectionLostError(const std::string& what) : Error(what) {}
ConnectionLostError::~ConnectionLostError() = default;

namespace {

const char* SourceName(CallDeadline::Source source) {
  switch (source) {
    case CallDeadline::Source::kCallTimeoutSetting:
      return "WIREX_CALL_TIMEOUT_MS";
    case CallDeadline::Source::kScope:
      return "the thread's ScopedCallDeadline";
  }
  return "a bound of unknown source";
}

// What the caller of a call past its bound learns, and what to do: the
// connection's state comes right after the bound, as a handler decides on it.
std::string PastBound(const std::string& call, const CallDeadline& deadline, bool connectionClosed) {
  std::string text = "No reply to '" + call + "' within " + std::to_string(deadline.boundMs) + " ms (" +
                     SourceName(deadline.source) + "): ";
  if (deadline.source == CallDeadline::Source::kCallTimeoutSetting) {
    return text + "the server is stuck or slower than that, and the connection was closed; connect again, or raise "
                  "the bound";
  }
  if (connectionClosed) {
    return text + "its reply would carry a reference the server counts for this connection, so the connection was "
                  "closed; connect again, or give the scope more time";
  }
  return text + "this call alone was given up and the connection stays usable (its late reply is dropped); call "
                "again, or give the scope more time";
}

}  // namespace

DeadlineExceededError::DeadlineExceededError(const std::string& call, const CallDeadline& deadline)
    : DeadlineExceededError(call, deadline, deadline.source != CallDeadline::Source::kScope) {}
DeadlineExceededError::DeadlineExceededError(const std::string& call, const CallDeadline& deadline,
                                             bool connectionClosed)
    : ConnectionLostError(PastBound(call, deadline, connectionClosed)),
      deadline_(deadline),
      connectionClosed_(connectionClosed) {}
DeadlineExceededError::~DeadlineExceededError() = default;

PublishError::PublishError(const std::string& what) : Error(what) {}
PublishError::~PublishError() = default;

RemoteCallError::RemoteCallError(const std::string& what) : Error(what) {}
RemoteCallError::~RemoteCallError() = default;

}  // namespace brix::corekit::wirex
