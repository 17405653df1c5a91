/*
 * Defines the constructor and destructor of an exception that keeps its message in
 * std::runtime_error.
 */
#include "brix/corekit/wirex/RemoteCallError.h"

namespace brix::corekit::wirex {

RemoteCallError::RemoteCallError(const std::string& what) : std::runtime_error(what) {}
RemoteCallError::~RemoteCallError() = default;

}  // namespace brix::corekit::wirex
