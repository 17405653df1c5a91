// Out-of-line members of the runtime's small base classes, so that their
// vtables and type information live in this library alone.
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/IReceiver.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "brix/corekit/wirex/Ipc/IServerListener.h"
#include "brix/corekit/wirex/RemoteCallError.h"

namespace brix::corekit::wirex {

IStub::IStub() = default;
IStub::~IStub() = default;
IProxy::IProxy() = default;
IProxy::~IProxy() = default;
ConnectionHandler::ConnectionHandler() = default;
ConnectionHandler::~ConnectionHandler() = default;
IReceiver::~IReceiver() = default;
RemoteCallError::RemoteCallError(const std::string& what) : std::runtime_error(what) {}
RemoteCallError::~RemoteCallError() = default;
ConnectError::ConnectError(const std::string& what) : std::runtime_error(what) {}
ConnectError::~ConnectError() = default;

namespace Ipc {
DataConnection::~DataConnection() = default;
IServerListener::~IServerListener() = default;
}  // namespace Ipc

}  // namespace brix::corekit::wirex
