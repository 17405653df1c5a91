/*
 * Gives IServerListener's defaulted destructor its one out-of-line definition.
 */
#include "brix/corekit/wirex/Ipc/IServerListener.h"

namespace brix::corekit::wirex::Ipc {

IServerListener::~IServerListener() = default;

}  // namespace brix::corekit::wirex::Ipc
