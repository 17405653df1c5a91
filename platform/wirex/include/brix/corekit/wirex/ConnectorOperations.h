#pragma once
// Extension API: the test seam of the runtime's Connector; applications and
// interface libraries do not use it.

#include <memory>
#include <string>
#include <vector>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

class Connector;

// What a Connector's protected operations do. While a process has one
// installed, every Connector hands these four calls to it instead of doing
// them itself: a test of an interface library's connector sees the calls its
// connector makes on the base, with their arguments, and scripts what they
// give, on every platform and through the library's own entry points (which
// use its process-wide connector). Calls already running when the installed
// object changes finish on the one they started with.
// Threading: the operations are called on the caller's thread, possibly from
// several threads at once, and with no lock of the runtime held.
class WIREX_API ConnectorOperations {
 public:
  virtual ~ConnectorOperations();
  virtual void SetProtocolChecksum(Connector& connector, const std::string& checksum) = 0;
  virtual void RegisterServerImpl(Connector& connector, const std::string& serviceName, bool exclusive,
                                  const std::string& objectName, void* object, StubFactory factory,
                                  std::vector<std::string> modules) = 0;
  virtual void UnregisterServerImpl(Connector& connector) = 0;
  virtual std::shared_ptr<ConnectionHandler> ConnectImpl(Connector& connector, const std::string& serviceName,
                                                         const std::string& location,
                                                         std::vector<std::string> modules) = 0;
};

// Installs `operations` for every Connector of the process and returns the
// one it replaces; an empty reference gives the runtime its own back.
WIREX_API std::shared_ptr<ConnectorOperations> SetConnectorOperations(std::shared_ptr<ConnectorOperations> operations);
// The installed operations, or an empty reference when the runtime does the work.
WIREX_API std::shared_ptr<ConnectorOperations> InstalledConnectorOperations();

}  // namespace brix::corekit::wirex
