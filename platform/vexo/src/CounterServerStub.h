#pragma once

#include <cstdint>
#include <memory>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBrokers.h"

namespace brix::iface::vexo {

// Publishes one ICounterServer implementation on one connection of the server
// process. Made only by InterfaceBroker::makeCounterServerStub, always owned by
// a shared reference (the runtime's table, and the one ReleaseReferences holds
// while the runtime lowers the count).
// Ownership: holds the implementation, its connection and the aggregate; the
// connection's table holds the stub, so stub and connection keep each other
// alive until the runtime drops the stub from its table (count at 0 or less,
// or the connection closes), which breaks the cycle.
// Threading: Receive takes no lock; the count is a plain integer, so the
// runtime must not change it from two threads at once.
class CounterServerStub : public corekit::wirex::IStub, public std::enable_shared_from_this<CounterServerStub> {
 public:
  CounterServerStub(void* objectPointer, int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
                    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<ICounterServer> implementation);
  ~CounterServerStub() override;

  int GetId() override;
  void* GetObjectPointer() override;
  // Method 1 gives references back (reply with no content), method 2 answers
  // GetCount (8 bytes, little-endian signed); any other number is logged and
  // answered with no reply at all. The module byte is not looked at.
  std::shared_ptr<corekit::wirex::ByteStream> Receive(std::shared_ptr<corekit::wirex::ByteStream> request,
                                                      std::shared_ptr<corekit::wirex::ConnectionHandler> connection)
      override;
  // Both saturate at the limits of a 32-bit count instead of wrapping.
  void IncreaseReferenceCount() override;
  // Returns the new count; a count below 0 is logged on every call.
  int DecreaseReferenceCount(int count) override;
  bool QueryFlag(std::int32_t flag) override;

  std::shared_ptr<ICounterServer> GetImplementation() const;

 private:
  // Hands `count` to the runtime on the stub's own connection. Throws
  // std::bad_weak_ptr, before calling the runtime, when no shared reference
  // owns the stub.
  void ReleaseReferences(int count);

  void* objectPointer;
  std::int32_t objectId;
  std::shared_ptr<ICounterServer> implementation;
  std::shared_ptr<corekit::wirex::ConnectionHandler> connectionHandler;
  std::shared_ptr<InterfaceBrokers> brokers;
  std::int32_t referenceCount = 1;
};

}  // namespace brix::iface::vexo
