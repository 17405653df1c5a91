#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace brix::iface::vexoprinterbillingcounter {

IServer::~IServer() = default;

}  // namespace brix::iface::vexoprinterbillingcounter
