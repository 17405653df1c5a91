#pragma once
// Everyday API: the billing counter that IServer::get hands out.

#include <cstdint>

#include "brix/iface/vexo/Export.h"

namespace brix::iface::vexo {

// The billing counter service: always held through shared references.
class VEXO_API ICounterServer {
 public:
  virtual ~ICounterServer();
  // The billing counter's current value (pages counted). On a client's
  // counter: one call to the server process. Throws
  // brix::corekit::wirex::ConnectionLostError when the connection is lost
  // (the server process ended or withdrew), its DeadlineExceededError when
  // no reply came within WIREX_CALL_TIMEOUT_MS (the connection closed) or
  // before the calling thread's ScopedCallDeadline (this call alone given
  // up, the connection still usable), RemoteCallError when the
  // server's GetCount raised or its reply is too short to hold a count.
  virtual std::int64_t GetCount() = 0;
};

}  // namespace brix::iface::vexo
