/*
 * Hands the message to std::runtime_error, which keeps it for what().
 */
#include "brix/corekit/wirex/Error.h"

namespace brix::corekit::wirex {

Error::Error(const std::string& what) : std::runtime_error(what) {}
Error::~Error() = default;

}  // namespace brix::corekit::wirex
