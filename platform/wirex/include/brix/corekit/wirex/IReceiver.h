#pragma once
// Extension API.

#include <memory>
#include <string>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

class ByteStream;
class ConnectionHandler;

// Receives what arrives on the server ends of a registration's connections.
class WIREX_API IReceiver {
 public:
  virtual ~IReceiver();
  // Writes a record of one call when call logging is on (WIREX_LOG_CALLS).
  virtual void LogCall(const ConnectionHandler& connection, int objectId, const ByteStream& request) = 0;
  // Dispatches one request: takes the object id off its front and hands the
  // rest to that stub's Receive. Throws RemoteCallError for an unknown id.
  // The runtime's own server ends dispatch to their stubs themselves; this
  // is the same for a caller that holds only the receiver.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> connection) = 0;
  // A server end closed; its stubs have been dropped.
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> connection) = 0;
};

}  // namespace brix::corekit::wirex
