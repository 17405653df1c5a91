/*
 * Defines RemoteCallError, which hands its text on to Error.
 */
#include "brix/corekit/wirex/RemoteCallError.h"

namespace brix::corekit::wirex {

RemoteCallError::RemoteCallError(const std::string& what) : Error(what) {}
RemoteCallError::~RemoteCallError() = default;

}  // namespace brix::corekit::wirex
