#pragma once
// Extension API: for code that makes its own proxies or stubs; not needed to
// publish or call the service.

#include <memory>

#include "brix/iface/vexoprinterbillingcounter/Export.h"

namespace brix::corekit::wirex {
class ConnectionHandler;
class IProxy;
class IStub;
}  // namespace brix::corekit::wirex

namespace brix::iface::vexoprinterbillingcounter {

class IServer;
struct InterfaceBrokers;

// This component's broker: the only maker of its proxies and stubs, and the
// one place that finds the implementation behind a stub. Stateless; a derived
// class placed in an aggregate changes which proxies and stubs are made.
// Throws: the make operations pass on what the connection raises (a module
// name not in its list: std::invalid_argument); getServerInstance throws
// nothing.
class VEXOPRINTERBILLINGCOUNTER_API InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();

  // The IProxy part of a new ServerProxy for `objectId` on `connection`.
  virtual std::shared_ptr<corekit::wirex::IProxy> makeServerProxy(
      int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
      std::shared_ptr<InterfaceBrokers> brokers);
  // A new ServerStub, already able to hand out shared references to itself.
  virtual std::shared_ptr<corekit::wirex::IStub> makeServerStub(
      void* object, int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IServer> server);
  // The implementation behind a ServerStub; empty for an empty reference or a
  // stub of another class.
  virtual std::shared_ptr<IServer> getServerInstance(std::shared_ptr<corekit::wirex::IStub> stub);
};

}  // namespace brix::iface::vexoprinterbillingcounter
