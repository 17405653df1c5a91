#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "core/AdaptiveMutex.h"
#include "core/Channel.h"
#include "core/Internal.h"
#include "core/ProxyTable.h"
#include "core/StubTable.h"

namespace brix::corekit::wirex {

class IReceiver;

// The runtime's connection end. A client end carries requests through its
// Channel and keeps the proxies of the remote objects it received; a server
// end keeps the stubs that publish objects to its peer and dispatches the
// peer's requests to them itself; it tells the registration's receiver when
// it closes.
//
// Lifetime: a server end and its stubs keep each other alive (each stub
// holds its connection, the stub table holds the stubs). Close breaks that
// cycle by dropping every stub; it runs when the client end is destroyed
// (its last proxy dropped), when the registration is withdrawn, and when the
// socket to the peer is lost.
class WIREX_INTERNAL_API Connection final : public ConnectionHandler, public std::enable_shared_from_this<Connection> {
 public:
  // `modules` numbers the modules of the connection (0, 1, ...; at most 256).
  static std::shared_ptr<Connection> MakeClientEnd(std::vector<std::string> modules, std::unique_ptr<Channel> channel);
  // A server end reports its close to `receiver` (normally the connector,
  // held weakly: a connection never keeps its connector alive).
  static std::shared_ptr<Connection> MakeServerEnd(std::vector<std::string> modules, std::weak_ptr<IReceiver> receiver,
                                                   std::size_t maxStubs);
  // Use the Make functions; public only for make_shared.
  Connection(bool server, std::vector<std::string> modules, std::unique_ptr<Channel> channel,
             std::weak_ptr<IReceiver> receiver, std::size_t maxStubs);
  // A client end closes its channel (and so its server end); a server end
  // drops whatever stubs it still holds.
  ~Connection() override;

  std::shared_ptr<ByteStream> Allocate(int size) override;
  // Client end only; `waitForReply` false is served like true: this runtime
  // answers every call, so no reply is ever left unread on the connection.
  // Empty once the connection is lost (a call past WIREX_CALL_TIMEOUT_MS
  // included: its proxy learns that from the DeadlineNote). Throws
  // RemoteCallError naming the call (object, module, method) when the server
  // failed it; DeadlineExceededError naming it the same way when it passed
  // the thread's ScopedCallDeadline (the channel gave it up and left a
  // scope's note): ConnectionClosed() then says whether the channel closed
  // the connection, which it does for a call under ReplyCarriesReferences.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  std::uint8_t GetModuleId(const std::string& moduleName) override;
  bool IsServer() const override;
  // Stubs live on server ends, proxies on client ends: the operations of the
  // other end's table throw std::logic_error (GetStub answers empty).
  std::shared_ptr<IStub> GetOrCreateStub(void* object, const std::string& interfaceName, StubFactory factory) override;
  std::shared_ptr<IStub> GetStub(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count, const std::string& interfaceName) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override;
  void RemoveProxy(int objectId) override;

  // Server end: makes the registered object's stub, id 0, with the
  // registration's factory. Called once, before the end is served.
  void PublishRegistered(void* object, const std::string& interfaceName, const StubFactory& factory);
  // Server end: dispatches one request (object id first) to its stub's
  // Receive. Calls run concurrently, on whatever threads deliver them (the
  // server's workers, or in this process the callers' own, nested calls
  // included: a proxy dropped inside a call sends its release, which runs at
  // once on that thread, as a local call would). No lock is held while the
  // stub runs; the stub table serialises count changes. With call logging
  // on (WIREX_LOG_CALLS) each call writes one trace record once it has its
  // outcome: the peer, the object, the module and method, the sizes and how
  // long it took; with it off no clock is read.
  // A call that made the end reach its stub limit closes the end once it
  // has its outcome. A call that fails because the end was closed while it
  // ran has the outcome kClosed (a lost connection), not kFailed.
  DispatchOutcome Dispatch(const std::shared_ptr<ByteStream>& request);
  // The one way a request reaches its stub, for Dispatch and for a caller
  // that holds only the registration's receiver (Connector::Receive): takes
  // the object id off the request's front (`objectId` is set at once, so
  // that a failure below still knows it), tells `logTo` of the call when
  // given, and hands the rest to that stub of `connection`. Throws
  // RemoteCallError for an id with no stub; what the stub throws passes.
  static std::shared_ptr<ByteStream> ToStub(const std::shared_ptr<ByteStream>& request,
                                            std::shared_ptr<ConnectionHandler> connection, int& objectId,
                                            IReceiver* logTo = nullptr);
  // Server end: who the peer is, for the call records ("pid 4242 uid 1000");
  // "this process" until then. Set before the end is served.
  void SetPeer(std::string peer) { peer_ = std::move(peer); }
  // Ends the connection (see the class comment). A server end drops its
  // stubs outside any lock and then tells its receiver Disconnected (an
  // exception from it is logged, not passed on). Never waits for a dispatch
  // in progress, so it may be called from inside one. Idempotent.
  void Close();
  bool IsClosed() const;

  std::size_t StubCount() const { return stubs_.Size(); }
  std::size_t ProxyEntryCount() const { return proxies_.Size(); }

 private:
  void CloseEnd(bool notify);
  // The call record of WIREX_LOG_CALLS for one dispatch.
  void LogServed(int objectId, const std::uint8_t* header, std::size_t size, const DispatchOutcome& outcome,
                 std::chrono::steady_clock::time_point started) const;

  const bool server_;
  const std::vector<std::string> modules_;
  std::string peer_ = "this process";       // server end
  const std::unique_ptr<Channel> channel_;  // client end
  StubTable stubs_;                         // server end
  ProxyTable proxies_;                      // client end

  // Taken by every dispatch, from every worker serving the end's data
  // connections at once. Guards receiver_ and the setting of closed_, which
  // IsClosed reads without it.
  mutable AdaptiveMutex mutex_;
  std::atomic<bool> closed_{false};
  std::weak_ptr<IReceiver> receiver_;
};

}  // namespace brix::corekit::wirex
