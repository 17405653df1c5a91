/*
 * Hands the message to Error and defines the destructor out of line.
 */
#include "brix/corekit/wirex/ConnectError.h"

namespace brix::corekit::wirex {

ConnectError::ConnectError(const std::string& what) : Error(what) {}
ConnectError::~ConnectError() = default;

}  // namespace brix::corekit::wirex
