/*
 * Forwards the transport's calls to the POSIX classes: location questions go to RuntimeFolder,
 * outgoing connections to UnixDataConnection and listening to UnixListener. An endpoint here is a
 * socket path, built by Endpoint and passed to Connect or Listen.
 */
#include "transport/LocalTransport.h"
#include "transport/posix/RuntimeFolder.h"
#include "transport/posix/UnixDataConnection.h"
#include "transport/posix/UnixListener.h"

namespace brix::corekit::wirex {

std::string LocalTransport::DefaultLocation() { return RuntimeFolder::DefaultFolder(); }

bool LocalTransport::IsAbsoluteLocation(const std::string& location) { return RuntimeFolder::IsAbsolute(location); }

std::string LocalTransport::NormalizeLocation(const std::string& location) {
  return RuntimeFolder::Normalize(location);
}

std::string LocalTransport::Endpoint(const std::string& service, const std::string& location) {
  return RuntimeFolder::SocketPath(service, location);
}

std::shared_ptr<LocalDataConnection> LocalTransport::Connect(const std::string& endpoint, int timeoutMs) {
  return UnixDataConnection::Connect(endpoint, timeoutMs);
}

std::unique_ptr<LocalListener> LocalTransport::Listen(const std::string& endpoint, Ipc::IServerListener& listener,
                                                     LocalListener::Accepted accepted) {
  auto made = std::make_unique<UnixListener>(endpoint, listener);
  // Handed over before the listener is returned, so the caller never holds one that has not been
  // given its callback.
  made->HandAcceptedTo(std::move(accepted));
  return made;
}

}  // namespace brix::corekit::wirex
