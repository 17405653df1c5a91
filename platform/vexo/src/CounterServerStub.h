#pragma once

#include <cstdint>
#include <memory>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/StubBase.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBrokers.h"

namespace brix::iface::vexo {

// Publishes one ICounterServer implementation on one connection of the server
// process. Made only by InterfaceBroker::makeCounterServerStub. The id, the
// count, the release and the dispatch are the binding base's (StubBase);
// this class holds the implementation and the aggregate and answers method 2,
// GetCount, with 8 bytes (little-endian, signed). Log entries name
// "brix::iface::vexo::CounterServerStub", component "VEXO", code 11600.
// Ownership: see StubBase; the stub also keeps its implementation and the
// aggregate alive.
class CounterServerStub : public corekit::wirex::StubBase {
 public:
  CounterServerStub(void* objectPointer, int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
                    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<ICounterServer> implementation);
  ~CounterServerStub() override;

  std::shared_ptr<ICounterServer> GetImplementation() const;

 private:
  static std::shared_ptr<corekit::wirex::ByteStream> GetCount(
      StubBase& stub, std::shared_ptr<corekit::wirex::ByteStream> request,
      std::shared_ptr<corekit::wirex::ConnectionHandler> connection);

  static const Method kMethods[];
  static const Binding kBinding;

  std::shared_ptr<ICounterServer> implementation;
  std::shared_ptr<InterfaceBrokers> brokers;
};

}  // namespace brix::iface::vexo
