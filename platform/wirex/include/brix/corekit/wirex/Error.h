#pragma once
// Everyday API: the base of every error the runtime raises for a call, a
// connection or a publication. Catch it to catch them all; catch a derived
// class to tell them apart.

#include <stdexcept>
#include <string>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Raised by the runtime and by the interface libraries built on it:
//   ConnectError         no connection could be opened (no server, refused,
//                        no answer within WIREX_CONNECT_TIMEOUT_MS)
//   ConnectionLostError  an open connection ended before a call had its reply
//   RemoteCallError      the server answered a call with a failure, or
//                        with a reply too short for its result; the
//                        connection stays usable
//   PublishError         a service could not be published
// Errors of the caller (an empty reference, a bad argument) are
// std::invalid_argument or std::logic_error instead, and never derive from it.
class WIREX_API Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what);
  ~Error() override;
};

}  // namespace brix::corekit::wirex
