#pragma once
// Everyday API: the service. Publish it (server) or Connect to it (client).

#include <memory>

#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/Export.h"

namespace brix::iface::vexoprinterbillingcounter {

struct InterfaceBrokers;

// The printer billing counter service. A server process derives from it,
// implements get and publishes the object with RegisterServer; a client gets
// an IServer whose calls travel to that process with Connect.
// Always held through shared references.
//
// Errors: everything the runtime raises derives from
// brix::corekit::wirex::Error (brix/corekit/wirex/Error.h); a caller's own
// error (an empty reference) is std::invalid_argument. docs/guide.md has the
// whole table of calls against failures.
class VEXOPRINTERBILLINGCOUNTER_API IServer {
 public:
  // The counter service object of this server. On a client's IServer: one
  // call to the server process, on the calling thread. Returns an empty
  // reference, with one fatal log entry ("The connection was lost
  // unexpectedly during method call but 'Server.get' has a return value or
  // out params!"), when the connection is lost; throws
  // corekit::wirex::RemoteCallError when the server's get raised (its text
  // carried over), its reply is too short to hold a counter, or
  // WIREX_MAX_CALLS calls already wait on the connection; throws
  // corekit::wirex::DeadlineExceededError when no reply came before the
  // calling thread's ScopedCallDeadline: its connection is then closed, as
  // the reply would carry a reference the server counts for it.
  virtual std::shared_ptr<vexo::ICounterServer> get() = 0;
  virtual ~IServer();

  // Opens a new connection to the published server (the one registered in
  // this process, else the one on the service's socket or pipe), checks its
  // interface version and returns the server's reference. Throws
  // corekit::wirex::ConnectError when no server runs, it refuses this client
  // or it does not answer within WIREX_CONNECT_TIMEOUT_MS (or before the
  // calling thread's ScopedCallDeadline, when that is earlier; the text then
  // names the scope). Returns an empty
  // reference, with one fatal log entry, when the connection is lost in the
  // handshake. A different interface version gives one fatal log entry and
  // the reference all the same.
  static std::shared_ptr<IServer> Connect();
  // As Connect, with the caller's (non-empty) brokers aggregate.
  static std::shared_ptr<IServer> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  // Publishes `server`, replacing this process's earlier registration; new
  // clients get `server`, clients already connected keep what they hold.
  // The process must stay alive to serve: calls run on the runtime's
  // threads. Throws std::invalid_argument for an empty reference (nothing
  // changes then) and corekit::wirex::PublishError when another live server
  // already publishes the service or its socket or pipe cannot be made.
  static void RegisterServer(std::shared_ptr<IServer> server);
  // As RegisterServer, with the caller's brokers aggregate (non-empty:
  // std::invalid_argument otherwise).
  static void RegisterServerUsingBrokers(std::shared_ptr<IServer> server, std::shared_ptr<InterfaceBrokers> brokers);
  // Withdraws the published server: no new client connects, and every
  // connection of every client is closed (their later calls see a lost
  // connection). Waits for calls in progress to end, unless called from
  // inside one. Harmless when nothing is published; throws nothing.
  static void UnregisterServer();
};

}  // namespace brix::iface::vexoprinterbillingcounter
