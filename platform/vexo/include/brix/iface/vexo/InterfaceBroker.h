#pragma once
// Extension API.

#include <memory>

#include "brix/iface/vexo/Export.h"

namespace brix::corekit::wirex {
class ConnectionHandler;
class IProxy;
class IStub;
}  // namespace brix::corekit::wirex

namespace brix::iface::vexo {

class ICounterServer;
struct InterfaceBrokers;

// The family's broker: the only maker of its proxies and stubs. Stateless.
// The make operations pass on what the connection raises (a module name not
// in its list: std::invalid_argument); getCounterServerInstance throws
// nothing.
class VEXO_API InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();

  virtual std::shared_ptr<corekit::wirex::IProxy> makeCounterServerProxy(
      int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<corekit::wirex::IStub> makeCounterServerStub(
      void* object, int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<ICounterServer> implementation);
  // The implementation behind a counter stub; empty for an empty reference or
  // a stub of another class.
  virtual std::shared_ptr<ICounterServer> getCounterServerInstance(std::shared_ptr<corekit::wirex::IStub> stub);
};

}  // namespace brix::iface::vexo
