#pragma once

#include <memory>

#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/Export.h"

namespace brix::iface::vexoprinterbillingcounter {

struct InterfaceBrokers;

// The printer billing counter service. A server process derives from it,
// implements get and publishes the object with RegisterServer; a client gets
// an IServer whose calls travel to that process with Connect.
// Always held through shared references.
class VEXOPRINTERBILLINGCOUNTER_API IServer {
 public:
  // The counter service object of this server.
  virtual std::shared_ptr<vexo::ICounterServer> get() = 0;
  virtual ~IServer();

  // Opens a new connection to the published server, checks its interface
  // version and returns the server's reference. Throws when no server runs;
  // returns an empty reference when the connection is lost in the handshake.
  static std::shared_ptr<IServer> Connect();
  // As Connect, with the caller's (non-empty) brokers aggregate.
  static std::shared_ptr<IServer> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  // Publishes `server` (non-empty), replacing an earlier registration.
  static void RegisterServer(std::shared_ptr<IServer> server);
  static void RegisterServerUsingBrokers(std::shared_ptr<IServer> server, std::shared_ptr<InterfaceBrokers> brokers);
  // Withdraws the published server.
  static void UnregisterServer();
};

}  // namespace brix::iface::vexoprinterbillingcounter
