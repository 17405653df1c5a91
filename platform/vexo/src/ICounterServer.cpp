/*
 * Defines the counter interface's virtual destructor out of line.
 */
#include "brix/iface/vexo/ICounterServer.h"

namespace brix::iface::vexo {

ICounterServer::~ICounterServer() = default;

}  // namespace brix::iface::vexo
