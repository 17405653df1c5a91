#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Internal.h"
#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/Ipc/IServerListener.h"

namespace brix::corekit::wirex {

class Connection;
class IReceiver;
class LocalListener;
namespace Ipc {
class DataConnection;
}  // namespace Ipc

// Serves one connector's registration: the publication that every new
// server end is opened with, the process-wide in-process registry entry for
// its service name, the socket listener, and the server ends it has opened,
// each socket end on a thread of its own. Thread-safe.
//
// The host reaches its connector (the receiver of calls) only through a weak
// reference. The socket listener reports accepted peers to the host itself,
// which outlives it, so a peer arriving while the connector is being
// destroyed never meets a half-destroyed object.
class WIREX_INTERNAL_API ServiceHost : public Ipc::IServerListener,
                                       public std::enable_shared_from_this<ServiceHost> {
 public:
  // What a new server end needs; fixed once published.
  struct Publication {
    std::string service;
    std::string objectName;
    std::string checksum;
    void* object = nullptr;
    StubFactory factory;
    std::vector<std::string> modules;
    std::size_t maxStubs = 100000;
    std::size_t maxFrameBytes = std::size_t{4} << 20;
    // Where to listen; empty: in this process only.
    std::string socketPath;
  };

  ServiceHost();
  // Withdraws what is still published and joins the threads that are left.
  ~ServiceHost() override;
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Publishes under `publication.service`, replacing this host's earlier
  // publication (server ends already open stay open). Server ends dispatch
  // through `receiver`. Throws std::runtime_error, changing nothing, when
  // another live host in this process or a live process on the socket
  // publishes the service.
  void Publish(Publication publication, std::weak_ptr<IReceiver> receiver);
  // Leaves the registry, stops listening, closes every server end opened
  // here and joins their threads, except the calling thread's own (a call
  // may withdraw its own registration). Harmless when nothing is published.
  void Withdraw();

  // A new server end for a peer whose connection numbers modules by
  // `modules`; its id-0 stub is the published object's. Throws ConnectError
  // when nothing is published or the published factory fails.
  std::shared_ptr<Connection> OpenServerEnd(std::vector<std::string> modules);
  // Serves an accepted peer on a thread of its own: the hello, then its
  // calls in order, until the link closes. Returns at once.
  void Serve(std::shared_ptr<Ipc::DataConnection> link);
  // Bookkeeping: a server end closed.
  void Forget(const ConnectionHandler* end);

  // From the socket listener's accept thread: Serve.
  void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override;
  void Disconnected() override;

  // The host that publishes `service` in this process, or empty.
  static std::shared_ptr<ServiceHost> Find(const std::string& service);

 private:
  struct Session {
    std::shared_ptr<Ipc::DataConnection> link;
  };
  // The raw pointer identifies an end without locking its weak reference
  // (which could make this lock the holder of its last reference).
  struct OpenEnd {
    const ConnectionHandler* raw;
    std::weak_ptr<Connection> end;
  };

  void RunSession(const std::shared_ptr<Session>& session);
  std::shared_ptr<Connection> Greet(Session& session, std::size_t maxFrameBytes);
  void ServeCalls(Session& session, Connection& end, std::size_t maxFrameBytes);
  void Unclaim(const std::string& service);
  static void JoinAll(std::vector<std::thread>& threads);

  mutable std::mutex mutex_;
  std::shared_ptr<const Publication> publication_;
  std::weak_ptr<IReceiver> receiver_;
  std::unique_ptr<LocalListener> listener_;
  std::vector<OpenEnd> ends_;
  std::map<const Session*, std::shared_ptr<Session>> sessions_;
  std::map<const Session*, std::thread> threads_;
  std::vector<std::thread> finished_;  // threads of sessions that ended by themselves
};

}  // namespace brix::corekit::wirex
