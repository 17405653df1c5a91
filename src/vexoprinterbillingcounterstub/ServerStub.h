#pragma once

#include <cstdint>
#include <memory>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"

namespace brix::iface::vexoprinterbillingcounter {

// Publishes one IServer implementation on one connection of the server
// process: dispatches the connection's call messages for its object id to the
// implementation and keeps the count of references that clients hold.
// Made only by InterfaceBroker::makeServerStub, always owned by a shared
// reference. Internal: not exported.
// Ownership: the stub holds its connection while the connection's stub table
// holds the stub; the runtime breaks that cycle by dropping the connection's
// stubs when it closes.
// Threading: takes no lock. The count is a plain integer, so the runtime must
// not run two count operations on one stub at once; every other field is fixed
// after construction.
class ServerStub : public corekit::wirex::IStub, public std::enable_shared_from_this<ServerStub> {
 public:
  // Asks the connection for this component's module number once, here.
  ServerStub(void* objectPointer, int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
             std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IServer> server);
  // Releases brokers, the connection and the server, in this order; writes
  // and sends nothing, whatever the count.
  ~ServerStub() override;

  int GetId() override;
  void* GetObjectPointer() override;
  // Handles method 0 (handshake), 1 (release) and 2 (get); any other number
  // gives one fatal entry and an empty reply. Catches nothing: what the
  // runtime or the implementation raises passes to the runtime. A stub with
  // an empty server answers neither the handshake nor get: both throw
  // std::invalid_argument, get after handing the request back.
  std::shared_ptr<corekit::wirex::ByteStream> Receive(
      std::shared_ptr<corekit::wirex::ByteStream> request,
      std::shared_ptr<corekit::wirex::ConnectionHandler> connection) override;
  // Adds 1; stays at the int32 maximum rather than overflowing.
  void IncreaseReferenceCount() override;
  // Subtracts `count` (unchecked; a negative count raises the count) and
  // returns the new value; below 0, writes one fatal entry on every call.
  // The count comes from a peer's release message, so the difference is
  // computed in 64 bits and held to the int32 range: every result in range
  // is exact, the extremes are defined.
  int DecreaseReferenceCount(int count) override;
  // True for every flag.
  bool QueryFlag(std::int32_t flag) override;

  // Hands `count` to the runtime's DecreaseStubReferenceCount with a shared
  // reference to this stub, which keeps the stub alive until that returns.
  // Throws std::bad_weak_ptr, before calling the runtime, when no shared
  // reference owns the stub any more.
  void ReleaseReferences(int count);
  // The implementation the stub was made with.
  std::shared_ptr<IServer> GetServer();
  // The aggregate that references in replies are encoded with; fixed for the
  // stub's life.
  const std::shared_ptr<InterfaceBrokers>& GetBrokers() const { return brokers; }

 private:
  // Declaration order fixes the order of destruction (reverse): brokers,
  // connectionHandler, server; the weak self-reference and IStub follow as
  // bases.
  void* objectPointer;
  std::int32_t objectId;
  std::shared_ptr<IServer> server;
  std::shared_ptr<corekit::wirex::ConnectionHandler> connectionHandler;
  std::shared_ptr<InterfaceBrokers> brokers;
  std::int32_t referenceCount;
  // Asked once; never read back.
  std::uint8_t moduleId;
};

}  // namespace brix::iface::vexoprinterbillingcounter
