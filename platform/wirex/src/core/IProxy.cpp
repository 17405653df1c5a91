/*
 * Gives the proxy interface its defaulted constructor and destructor out of line.
 */
#include "brix/corekit/wirex/IProxy.h"

namespace brix::corekit::wirex {

IProxy::IProxy() = default;
IProxy::~IProxy() = default;

}  // namespace brix::corekit::wirex
