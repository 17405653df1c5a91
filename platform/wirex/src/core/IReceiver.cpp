/*
 * Defines the receiver interface's destructor out of line, with the default body.
 */
#include "brix/corekit/wirex/IReceiver.h"

namespace brix::corekit::wirex {

IReceiver::~IReceiver() = default;

}  // namespace brix::corekit::wirex
