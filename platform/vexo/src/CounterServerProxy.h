#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/iface/vexo/ICounterServer.h"

namespace brix::iface::vexo {

// The client side's ICounterServer: stands for one remote counter on one
// connection. Made only by InterfaceBroker::makeCounterServerProxy and always
// owned by shared references; the connection's proxy table holds none, so the
// release of the last reference runs the destructor, which gives the remote
// references back and leaves the table. It holds its connection; the
// connection holds no shared reference back.
// Threading: GetCount may run on several threads at once; so may
// IncreaseReferenceCount.
class CounterServerProxy : public ICounterServer, public corekit::wirex::IProxy {
 public:
  // Asks the connection for the module number of "vexo" once, here.
  CounterServerProxy(int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection);
  // Blocks in the release exchange on the releasing thread; raises nothing.
  ~CounterServerProxy() override;

  // One blocking exchange. Throws std::runtime_error when the connection is
  // lost before the reply: there is no count to give then.
  std::int64_t GetCount() override;

  int GetId() override;
  // Saturates at the largest 32-bit count instead of wrapping.
  void IncreaseReferenceCount() override;

  // The connection this proxy's id belongs to.
  const std::shared_ptr<corekit::wirex::ConnectionHandler>& Connection() const { return connectionHandler; }

 private:
  void ReleaseReference();

  std::int32_t objectId;
  std::shared_ptr<corekit::wirex::ConnectionHandler> connectionHandler;
  std::uint8_t moduleId;
  std::int32_t referenceCount = 1;
  // Guards only the raising of referenceCount.
  std::mutex mutex;
};

}  // namespace brix::iface::vexo
