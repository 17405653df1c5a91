#pragma once

#include <chrono>

#include "Internal.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"

namespace brix::corekit::wirex {

// A connection of the platform's local transport (a Unix stream socket, a
// Windows named pipe), with the bound the client puts on its hello.
class WIREX_INTERNAL_API LocalLink : public Ipc::DataConnection {
 public:
  // Bounds every later WriteAll and ReadExact: past `deadline` they return
  // false and TimedOut() turns true. Meant for the hello, while one thread
  // alone uses the link; ClearDeadline (before the link is shared) makes
  // them wait without bound again, as a slow call is not a dead peer.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual void ClearDeadline() = 0;
  // True once a read or write gave up at the deadline.
  virtual bool TimedOut() const = 0;
};

}  // namespace brix::corekit::wirex
