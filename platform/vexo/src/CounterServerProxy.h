#pragma once

#include <cstdint>
#include <memory>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/ProxyBase.h"
#include "brix/iface/vexo/ICounterServer.h"

namespace brix::iface::vexo {

// The client side's ICounterServer: stands for one remote counter on one
// connection. Made only by InterfaceBroker::makeCounterServerProxy; the id,
// the connection, the count and the release in the destructor are the
// binding base's (ProxyBase), which this class only gives its method.
// Threading: GetCount may run on several threads at once.
class CounterServerProxy : public ICounterServer, public corekit::wirex::ProxyBase {
 public:
  // Asks the connection for the module number of "vexo" once, here.
  CounterServerProxy(int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection);
  ~CounterServerProxy() override;

  // One blocking exchange. Throws ConnectionLostError when the connection is
  // lost before the reply: there is no count to give then; its
  // DeadlineExceededError when this call itself passed the call bound, or
  // the thread's ScopedCallDeadline (raised by the connection's Send; a
  // count carries no reference, so the call is given up alone).
  std::int64_t GetCount() override;
};

}  // namespace brix::iface::vexo
