#pragma once
// Everyday API.

#include <string>

#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Raised by a call whose connection ended before its reply came: the server
// process exited, was killed or withdrew its service, or the connection was
// closed. The connection stays lost: every later call on it (on any
// reference it carries) raises this too. Connect again to go on.
class WIREX_API ConnectionLostError : public Error {
 public:
  explicit ConnectionLostError(const std::string& what);
  ~ConnectionLostError() override;
};

}  // namespace brix::corekit::wirex
