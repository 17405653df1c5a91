#pragma once

#include <memory>
#include <string>

#include "brix/corekit/wirex/Connector.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"

namespace brix::iface::vexoprinterbillingcounter {

// The library's connector: publishes one server implementation under the
// service's name and opens client connections with the version handshake.
// One instance per process (the connector instance), owned by a shared
// reference from its construction because the base hands out shared
// references to itself. Internal: not exported.
// Threading: registration and withdrawal are serialised by their callers;
// the stub factory may read the registered server on any thread meanwhile.
class IServerConnector : public corekit::wirex::Connector {
 public:
  IServerConnector();
  ~IServerConnector() override;

  // Stores `server`, then publishes it with a stub factory that holds
  // `brokers`. Replaces an earlier registration; if the runtime raises, the
  // new server stays stored.
  void RegisterServer(std::shared_ptr<IServer> server, bool flag, std::shared_ptr<InterfaceBrokers> brokers);
  // Withdraws the published object, then forgets the server. Stubs that
  // still exist keep their own reference to it.
  void UnregisterServer();

  // Connect(empty text, brokers).
  std::shared_ptr<IServer> Connect(std::shared_ptr<InterfaceBrokers> brokers);
  // Opens a new connection, runs the handshake on it and returns the
  // server's reference (a proxy bound to that connection). A server version
  // other than this library's is logged, and the reference still returned.
  // When the connection is lost before the handshake reply, logs one fatal
  // entry and returns an empty reference. A reply that is not a reference
  // and a version text, or a failure where the reply belongs, throws
  // ConnectError (and leaves no proxy), as does a handshake still unanswered
  // at the thread's ScopedCallDeadline. Other runtime exceptions pass through.
  std::shared_ptr<IServer> Connect(const std::string& location, std::shared_ptr<InterfaceBrokers> brokers);

 private:
  // The registered implementation; empty while nothing is registered.
  // Accessed only with the atomic shared-reference operations: the runtime
  // may call the stub factory of the current registration (which reads it)
  // while a re-registration on another thread writes it.
  std::shared_ptr<IServer> server;
};

}  // namespace brix::iface::vexoprinterbillingcounter
