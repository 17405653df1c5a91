/*
 * Gives DataConnection's defaulted destructor its one out-of-line definition.
 */
#include "brix/corekit/wirex/Ipc/DataConnection.h"

namespace brix::corekit::wirex::Ipc {

DataConnection::~DataConnection() = default;

}  // namespace brix::corekit::wirex::Ipc
