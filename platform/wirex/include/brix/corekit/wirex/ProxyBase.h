#pragma once
// Extension API: for interface libraries that build their proxies on the
// runtime; applications do not need it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brix/corekit/wirex/CallDeadline.h"
#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/Export.h"
#include "brix/corekit/wirex/IProxy.h"

namespace brix::corekit::wirex {

class ByteStream;

// The client half of an interface family's binding: what every proxy of a
// family has in common. It owns the remote object's id, the connection, the
// family's module number and the reference count, and gives the references
// back when the proxy ends. A family's proxy derives from its interface and
// from this base and adds only the interface's methods, each one request
// from NewRequest, its arguments, and Call.
// Ownership: always owned by shared references. The connection's proxy table
// holds none, so the release of the last one runs the destructor, which sends
// the release request (method kReleaseMethod, the count) and leaves the
// table. The proxy holds its connection; the connection holds no shared
// reference back, so there is no cycle.
// Threading: NewRequest, Call and GetId may run on several threads at once;
// so may IncreaseReferenceCount.
class WIREX_API ProxyBase : public IProxy {
 public:
  // Method number of the release request, the same in every family.
  static constexpr std::int32_t kReleaseMethod = 1;

  // Sends the release request carrying the count and blocks in that exchange
  // on the releasing thread, then leaves the proxy table. Raises nothing: a
  // release that does not arrive leaves the peer's stub to the end of the
  // connection. One past the thread's ScopedCallDeadline returns then, as on
  // a lost reply, and still leaves the table.
  ~ProxyBase() override;

  int GetId() override;
  // Adds 1; stays at the int32 maximum rather than wrapping (the release
  // then gives back that many).
  void IncreaseReferenceCount() override;

  // The connection this proxy's id belongs to: an id means nothing on another.
  const std::shared_ptr<ConnectionHandler>& Connection() const { return connectionHandler; }

 protected:
  // Asks the connection for the number of `moduleName` once, here; an
  // exception from that passes to the caller with nothing left behind.
  ProxyBase(int objectId, std::shared_ptr<ConnectionHandler> connection, const std::string& moduleName);

  // A request allocated at exactly 9 + argumentBytes bytes, holding the
  // call's header: the object id, the module number and `method`. The caller
  // appends exactly argumentBytes bytes of arguments.
  std::shared_ptr<ByteStream> NewRequest(std::int32_t method, int argumentBytes = 0);
  // Sends the request and waits: the reply, positioned at its content, or an
  // empty reference when the connection was lost. Raises what Send raises:
  // RemoteCallError, and DeadlineExceededError for a call past the thread's
  // ScopedCallDeadline. The caller hands a reply
  // back with Connection()->Free.
  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request);
  // Why the last Call made on this thread returned no reply: the bound it
  // passed, WIREX_CALL_TIMEOUT_MS, when that call itself waited past it (the
  // runtime then closed the connection for every call on it: raise
  // DeadlineExceededError; a scope's bound is raised by Call itself);
  // empty when the connection was lost otherwise (the server gone, another
  // call's bound passed, Close) or the call had its reply. Per thread:
  // many threads may call on one connection, and each asks about its own
  // call; ask right after Call, before the thread's next one (a destructor
  // that releases a proxy makes one).
  static std::optional<CallDeadline> LastCallDeadline();

 private:
  void ReleaseReference();

  std::int32_t objectId;
  std::shared_ptr<ConnectionHandler> connectionHandler;
  std::uint8_t moduleId;
  std::int32_t referenceCount = 1;
  // Guards only the raising of referenceCount; the release reads it when no
  // shared reference is left.
  std::mutex mutex;
};

}  // namespace brix::corekit::wirex
