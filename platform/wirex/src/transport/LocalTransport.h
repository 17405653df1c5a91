#pragma once

#include <memory>
#include <string>

#include "brix/corekit/wirex/Ipc/IServerListener.h"
#include "core/Internal.h"
#include "transport/LocalDataConnection.h"
#include "transport/LocalListener.h"

namespace brix::corekit::wirex {

// The seam between the runtime and the operating system's local IPC: how a
// service is found by its name in a location, how a client reaches it and
// how a server listens. One implementation per platform is linked in (Unix
// domain sockets in a private folder on POSIX systems, named pipes on
// Windows); everything above it is platform-independent.
class WIREX_INTERNAL_API LocalTransport {
 public:
  LocalTransport() = delete;

  // Where services live when no location is set: a place private to the
  // user running the process. Read from the environment on every call.
  static std::string DefaultLocation();
  // True for a location every process resolves alike (not relative to a
  // working directory).
  static bool IsAbsoluteLocation(const std::string& location);
  // `location` without trailing separators.
  static std::string NormalizeLocation(const std::string& location);

  // The endpoint (socket path, pipe name) of `service` in `location`
  // (Settings runtimeDir when empty). Throws std::invalid_argument for a
  // service name that is empty, "." or "..", holds a separator or a NUL
  // byte, or when the endpoint does not fit the platform's limit.
  static std::string Endpoint(const std::string& service, const std::string& location);

  // Connects to `endpoint` and, before anything is sent, checks that its
  // server runs as this user (ServerNotTrusted when not, or when the place
  // it was found in may have been set up by another user). Throws
  // ConnectError naming the endpoint and the reason; with `timeoutMs` > 0, a
  // server that takes no connection within that time gives ConnectTimeout.
  static std::shared_ptr<LocalDataConnection> Connect(const std::string& endpoint, int timeoutMs);

  // A stopped listener for `endpoint` that will hand its peers to `listener`,
  // or to `accepted` when given (LocalListener::HandAcceptedTo).
  static std::unique_ptr<LocalListener> Listen(const std::string& endpoint, Ipc::IServerListener& listener,
                                               LocalListener::Accepted accepted = nullptr);
};

}  // namespace brix::corekit::wirex
