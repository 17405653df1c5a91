#pragma once
// Extension API: the transport seam.

#include <memory>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex::Ipc {

class DataConnection;

// Told by a listening transport about accepted (and already checked) peers.
class WIREX_API IServerListener {
 public:
  virtual ~IServerListener();
  // A peer connected; the listener serves it from here on.
  virtual void ClientConnected(std::shared_ptr<DataConnection> connection) = 0;
  // The transport stopped listening.
  virtual void Disconnected() = 0;
};

}  // namespace brix::corekit::wirex::Ipc
