#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/IReceiver.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "brix/corekit/wirex/Ipc/IServerListener.h"

// The key functions of the runtime's exported interfaces, each defined here
// and nowhere else: its vtable and type information live in this library
// alone, and the classes stay abstract with nothing else out of line.

namespace brix::corekit::wirex {

ConnectionHandler::ConnectionHandler() = default;
ConnectionHandler::~ConnectionHandler() = default;

IProxy::IProxy() = default;
IProxy::~IProxy() = default;

IReceiver::~IReceiver() = default;

IStub::IStub() = default;
IStub::~IStub() = default;

namespace Ipc {

DataConnection::~DataConnection() = default;

IServerListener::~IServerListener() = default;

}  // namespace Ipc
}  // namespace brix::corekit::wirex
