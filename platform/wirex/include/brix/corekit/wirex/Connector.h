#pragma once
// Extension API: the base of an interface library's connector (IServer's
// static operations use one); applications never derive from it.

#include <memory>
#include <string>
#include <vector>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/Export.h"
#include "brix/corekit/wirex/IReceiver.h"
#include "brix/corekit/wirex/Ipc/IServerListener.h"

namespace brix::corekit::wirex {

// Base of an interface library's connector: publishes one object under a
// service name (in this process and, unless WIREX_TRANSPORT=inprocess, on the
// service's Unix socket) and opens client connections to a service.
// A connector must be owned by a shared reference (connections keep it alive
// while they are served). Registration calls are serialised by the caller.
class WIREX_API Connector : public IReceiver,
                            public Ipc::IServerListener,
                            public std::enable_shared_from_this<Connector> {
 public:
  ~Connector() override;

  void LogCall(const ConnectionHandler& connection, int objectId, const ByteStream& request) override;
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) override;
  void Disconnected(std::shared_ptr<ConnectionHandler> connection) override;
  void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override;
  void Disconnected() override;

 protected:
  Connector();

  // Kept and reported to peers in the runtime's hello; never compared.
  void SetProtocolChecksum(const std::string& checksum);
  // Publishes `object` under `serviceName`, replacing this connector's
  // earlier registration. Every new connection gets the object as id 0 from
  // `factory`; `modules` numbers the modules of the connection (0, 1, ...).
  // `exclusive` is reserved and has no effect. Throws PublishError when
  // another live server (in this process or another) already publishes the
  // service or its endpoint cannot be made; std::invalid_argument for an
  // empty service name or factory.
  void RegisterServerImpl(const std::string& serviceName, bool exclusive, const std::string& objectName,
                          void* object, StubFactory factory, std::vector<std::string> modules);
  // Withdraws the object: stops listening, closes the server ends of its
  // connections (dropping their stubs) and waits for their threads, except a
  // thread that calls this from inside a call. Harmless without registration.
  void UnregisterServerImpl();
  // Opens a connection to the service: the one registered in this process if
  // any, else its socket. `location`, when not empty, is the folder to look
  // for the socket in instead of the runtime folder. Throws ConnectError
  // (no server, refused, no answer within WIREX_CONNECT_TIMEOUT_MS).
  std::shared_ptr<ConnectionHandler> ConnectImpl(const std::string& serviceName, const std::string& location,
                                                 std::vector<std::string> modules);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brix::corekit::wirex
