#include "transport/LocalListener.h"

namespace brix::corekit::wirex {

LocalListener::~LocalListener() = default;

}  // namespace brix::corekit::wirex
