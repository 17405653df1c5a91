#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Internal.h"
#include "brix/corekit/wirex/ConnectionHandler.h"

namespace brix::corekit::wirex {

class Connection;
class IReceiver;

// Serves one connector's registration: the publication that every new
// server end is opened with, the process-wide in-process registry entry for
// its service name, and the server ends it has opened. Thread-safe.
class WIREX_INTERNAL_API ServiceHost : public std::enable_shared_from_this<ServiceHost> {
 public:
  // What a new server end needs; fixed once published.
  struct Publication {
    std::string service;
    std::string objectName;
    std::string checksum;
    void* object = nullptr;
    StubFactory factory;
    std::vector<std::string> modules;
  };

  // `maxStubs`: the stub limit of each server end this host opens.
  explicit ServiceHost(std::size_t maxStubs);
  // Withdraws what is still published.
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Publishes under `publication.service`, replacing this host's earlier
  // publication (its open server ends stay open). Server ends dispatch
  // through `receiver`. Throws std::runtime_error, changing nothing, when
  // another live host publishes the service in this process.
  void Publish(Publication publication, std::weak_ptr<IReceiver> receiver);
  // Leaves the registry and closes every server end opened here; callable
  // from inside a call on one of them. Harmless when nothing is published.
  void Withdraw();

  // A new server end for a peer whose connection numbers modules by
  // `modules`; its id-0 stub is the published object's. Throws ConnectError
  // when nothing is published or the published factory fails.
  std::shared_ptr<Connection> OpenServerEnd(std::vector<std::string> modules);
  // Bookkeeping: a server end closed.
  void Forget(const ConnectionHandler* end);

  // The host that publishes `service` in this process, or empty.
  static std::shared_ptr<ServiceHost> Find(const std::string& service);

  std::size_t OpenServerEnds() const;

 private:
  void Unclaim(const std::string& service);

  const std::size_t maxStubs_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Publication> publication_;
  std::weak_ptr<IReceiver> receiver_;
  // The raw pointer identifies an end without locking its weak reference
  // (which could make this lock the holder of its last reference).
  struct OpenEnd {
    const ConnectionHandler* raw;
    std::weak_ptr<Connection> end;
  };
  std::vector<OpenEnd> ends_;
};

}  // namespace brix::corekit::wirex
