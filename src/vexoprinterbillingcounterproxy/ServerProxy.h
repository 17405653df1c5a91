#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"

namespace brix::iface::vexoprinterbillingcounter {

// The client side's IServer: stands for one remote IServer object on one
// connection. Made only by InterfaceBroker::makeServerProxy and always owned by
// shared references; the connection's proxy table holds none, so the release of
// the last shared reference runs the destructor, which gives the remote
// references back (one release request carrying referenceCount) and leaves the
// proxy table.
// Ownership: the proxy holds its connection and the brokers aggregate; the
// connection holds no shared reference back, so there is no cycle.
// Threading: get, GetId and GetConnectionHandler may run on any thread at once;
// IncreaseReferenceCount may run from several threads at once.
class ServerProxy : public IServer, public corekit::wirex::IProxy {
 public:
  // Asks the connection for this component's module number once, here; an
  // exception from that passes to the caller with nothing left behind.
  ServerProxy(int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connectionHandler,
              std::shared_ptr<InterfaceBrokers> brokers);

  // One blocking request and reply exchange on the connection. When the
  // connection is lost before the reply (a call past WIREX_CALL_TIMEOUT_MS
  // included), writes one fatal entry and returns an empty reference.
  // Exceptions of the runtime or the sibling marshaller pass to the caller:
  // DeadlineExceededError among them, for a get past the thread's
  // ScopedCallDeadline. The call is made under ReplyCarriesReferences, as
  // its reply carries the counter's reference: the server counts it for the
  // connection once it answers, so a get given up at its scope closes the
  // connection rather than leave a count no proxy gives back.
  std::shared_ptr<vexo::ICounterServer> get() override;

  // Blocks in the release exchange (see ReleaseReference) on the releasing
  // thread; raises nothing, whatever the release raises.
  ~ServerProxy() override;

  virtual std::shared_ptr<corekit::wirex::ConnectionHandler> GetConnectionHandler();

 protected:
  // Sends the release request with referenceCount, hands the reply back and
  // leaves the proxy table; a release past the thread's ScopedCallDeadline
  // ends as on a lost reply (an empty reply handed back), and leaves the
  // table too. Other exceptions pass, ending the release where they arose. Only the destructor calls it, when no shared
  // reference is left, so it reads the count without the mutex.
  virtual void ReleaseReference();

 public:
  int GetId() override;
  // Adds 1; stays at the int32 maximum rather than overflowing, like the
  // stub's count (the release then gives back that many).
  void IncreaseReferenceCount() override;

  // The aggregate that references in replies are decoded with; fixed for the
  // proxy's life.
  const std::shared_ptr<InterfaceBrokers>& GetBrokers() const { return brokers; }

 private:
  std::int32_t objectId;
  std::shared_ptr<corekit::wirex::ConnectionHandler> connectionHandler;
  std::shared_ptr<InterfaceBrokers> brokers;
  std::uint8_t moduleId;
  std::int32_t referenceCount;
  // Guards only the raising of referenceCount.
  std::mutex mutex;

  // Lets the tests start the count next to its maximum, which no run of
  // IncreaseReferenceCount reaches in a test's time.
  friend class ServerProxyTestAccess;
};

}  // namespace brix::iface::vexoprinterbillingcounter
