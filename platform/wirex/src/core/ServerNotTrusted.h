#pragma once

#include <string>
#include <utility>

#include "brix/corekit/wirex/ConnectError.h"
#include "core/Internal.h"

namespace brix::corekit::wirex {

// A client refused the server it found before sending it anything: the
// server runs as another user, or the place it was found in may have been
// set up by another user to pose as it. The text names the place, the
// server process when known, and why; the server process is also kept apart
// (pid -1 and an empty user when it was not reached or cannot be told), so
// a caller that reports on servers need not parse the text.
class WIREX_INTERNAL_API ServerNotTrusted : public ConnectError {
 public:
  explicit ServerNotTrusted(const std::string& what, long pid = -1, std::string user = std::string())
      : ConnectError(what), pid_(pid), user_(std::move(user)) {}

  long Pid() const { return pid_; }
  const std::string& User() const { return user_; }

 private:
  long pid_;
  std::string user_;
};

}  // namespace brix::corekit::wirex
