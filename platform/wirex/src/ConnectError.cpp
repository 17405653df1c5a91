/*
 * Defines ConnectError's constructor and destructor out of line, on top of std::runtime_error.
 */
#include "brix/corekit/wirex/ConnectError.h"

namespace brix::corekit::wirex {

ConnectError::ConnectError(const std::string& what) : std::runtime_error(what) {}
ConnectError::~ConnectError() = default;

}  // namespace brix::corekit::wirex
