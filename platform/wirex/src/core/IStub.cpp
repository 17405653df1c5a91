/*
 * Gives the stub interface its defaulted constructor and destructor out of line.
 */
#include "brix/corekit/wirex/IStub.h"

namespace brix::corekit::wirex {

IStub::IStub() = default;
IStub::~IStub() = default;

}  // namespace brix::corekit::wirex
