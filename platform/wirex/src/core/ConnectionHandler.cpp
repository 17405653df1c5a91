/*
 * Gives the connection interface its constructor and destructor out of line, both defaulted.
 */
#include "brix/corekit/wirex/ConnectionHandler.h"

namespace brix::corekit::wirex {

ConnectionHandler::ConnectionHandler() = default;
ConnectionHandler::~ConnectionHandler() = default;

}  // namespace brix::corekit::wirex
