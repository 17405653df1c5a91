#pragma once
// Test-only: an endpoint of the platform's local transport (a Unix socket in
// a folder, a named pipe on Windows) that a test publishes or dials itself,
// with the runtime's own transport classes but none of the protocol above
// them: the bytes are the test's. What differs between the platforms stays
// here: the endpoint's name and the half-close a pipe has not.
//
// Needs the runtime's private headers (platform/wirex/src) and links wirex.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "brix/corekit/wirex/Ipc/IServerListener.h"
#include "transport/LocalTransport.h"

#ifndef _WIN32
#include <sys/socket.h>

#include "transport/posix/UnixDataConnection.h"
#endif

namespace vpbc_test {

// Publishes an endpoint from construction to Stop (or destruction) and hands
// every peer to `accepted`, on the listener's thread: a slow `accepted`
// delays the next peer, never another test thread. Stop may be called from
// any thread but that one.
class TransportEndpoint {
 public:
  using Link = std::shared_ptr<brix::corekit::wirex::LocalDataConnection>;
  using Transport = brix::corekit::wirex::LocalTransport;

  // Throws std::runtime_error when the endpoint cannot be published.
  TransportEndpoint(const std::string& endpoint, std::function<void(Link)> accepted)
      : adapter_(std::move(accepted)), listener_(Transport::Listen(endpoint, adapter_)) {
    listener_->Start();
  }
  ~TransportEndpoint() { Stop(); }
  TransportEndpoint(const TransportEndpoint&) = delete;
  TransportEndpoint& operator=(const TransportEndpoint&) = delete;

  // Stops taking peers and gives the endpoint up; peers already handed over
  // stay connected. Idempotent.
  void Stop() { listener_->Stop(); }

  // The endpoint of `service` published in `folder`: the socket's path, or
  // the pipe's name.
  static std::string Of(const std::string& service, const std::string& folder) {
    return Transport::Endpoint(service, folder);
  }
  // A bare link to `endpoint`, checked as the runtime checks its server.
  // Throws ConnectError (ConnectTimeout past `timeoutMs` when it is > 0).
  static Link Connect(const std::string& endpoint, int timeoutMs = 0) {
    return Transport::Connect(endpoint, timeoutMs);
  }
  // Ends what `link` sends and keeps what it reads: the peer reads the end
  // of its stream after the bytes sent. False where the transport has no
  // half-close (a pipe ends in both directions at once).
  static bool EndWrites(brix::corekit::wirex::LocalDataConnection& link) {
#ifdef _WIN32
    (void)link;
    return false;
#else
    auto* socket = dynamic_cast<brix::corekit::wirex::UnixDataConnection*>(&link);
    return socket != nullptr && ::shutdown(socket->Fd(), SHUT_WR) == 0;
#endif
  }

 private:
  class Adapter : public brix::corekit::wirex::Ipc::IServerListener {
   public:
    explicit Adapter(std::function<void(Link)> accepted) : accepted_(std::move(accepted)) {}
    void ClientConnected(std::shared_ptr<brix::corekit::wirex::Ipc::DataConnection> connection) override {
      auto link = std::dynamic_pointer_cast<brix::corekit::wirex::LocalDataConnection>(connection);
      if (link) accepted_(std::move(link));
    }
    void Disconnected() override {}

   private:
    const std::function<void(Link)> accepted_;
  };

  Adapter adapter_;  // outlives the listener, which calls it until its Stop
  std::unique_ptr<brix::corekit::wirex::LocalListener> listener_;
};

}  // namespace vpbc_test
