/*
 * Maps the platform-neutral transport calls onto named pipes, keeping no state: PipeName answers
 * for names, PipeDataConnection connects clients and PipeListener serves them.
 */
#include "transport/LocalTransport.h"
#include "transport/windows/PipeDataConnection.h"
#include "transport/windows/PipeListener.h"
#include "transport/windows/PipeName.h"

namespace brix::corekit::wirex {

std::string LocalTransport::DefaultLocation() { return PipeName::DefaultLocation(); }

bool LocalTransport::IsAbsoluteLocation(const std::string& location) { return PipeName::IsAbsolute(location); }

std::string LocalTransport::NormalizeLocation(const std::string& location) { return PipeName::Normalize(location); }

std::string LocalTransport::Endpoint(const std::string& service, const std::string& location) {
  return PipeName::Endpoint(service, location);
}

// A timeoutMs of 0 or less waits without bound while every pipe instance is busy; failures are
// thrown, never returned as null.
std::shared_ptr<LocalDataConnection> LocalTransport::Connect(const std::string& endpoint, int timeoutMs) {
  return PipeDataConnection::Connect(endpoint, timeoutMs);
}

std::unique_ptr<LocalListener> LocalTransport::Listen(const std::string& endpoint, Ipc::IServerListener& listener,
                                                     LocalListener::Accepted accepted) {
  auto made = std::make_unique<PipeListener>(endpoint, listener);
  // Handed over before the caller gets the listener, so it is in place before Start.
  made->HandAcceptedTo(std::move(accepted));
  return made;
}

}  // namespace brix::corekit::wirex
