/*
 * Defines PublishError, which hands its text on to Error.
 */
#include "brix/corekit/wirex/PublishError.h"

namespace brix::corekit::wirex {

PublishError::PublishError(const std::string& what) : Error(what) {}
PublishError::~PublishError() = default;

}  // namespace brix::corekit::wirex
