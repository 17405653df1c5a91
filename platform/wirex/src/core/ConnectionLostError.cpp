/*
 * Passes the message on to Error unchanged; DeadlineExceededError derives from this class, so a
 * handler for it catches both.
 */
#include "brix/corekit/wirex/ConnectionLostError.h"

namespace brix::corekit::wirex {

ConnectionLostError::ConnectionLostError(const std::string& what) : Error(what) {}
ConnectionLostError::~ConnectionLostError() = default;

}  // namespace brix::corekit::wirex
