#pragma once
// Extension API: one end of a connection, for proxies, stubs and marshallers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

class ByteStream;
class IProxy;
class IStub;
class ConnectionHandler;

// Makes the stub for `object` with the new id on the connection.
using StubFactory =
    std::function<std::shared_ptr<IStub>(void* object, int objectId, std::shared_ptr<ConnectionHandler> connection)>;
// Makes the proxy for the remote object `objectId` on the connection.
using ProxyFactory = std::function<std::shared_ptr<IProxy>(int objectId, std::shared_ptr<ConnectionHandler> connection)>;

// One end of a connection: message buffers, the call, and the connection's
// tables of stubs (server end) and proxies (client end). Every operation is
// virtual so that tests can put a recording fake in its place.
// Thread-safety: all operations may be called from any thread.
class WIREX_API ConnectionHandler {
 public:
  ConnectionHandler();
  virtual ~ConnectionHandler();
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // An empty stream with room for `size` bytes of content (size >= 0).
  virtual std::shared_ptr<ByteStream> Allocate(int size) = 0;
  // Sends a request (object id first) and, when `waitForReply`, blocks until
  // the reply arrives; the reply is positioned at the start of its content.
  // Returns an empty reference as soon as the connection is lost (callers
  // turn that into their own report: a fatal entry, or ConnectionLostError).
  // Throws RemoteCallError when the peer raised or did not handle the call,
  // or when WIREX_MAX_CALLS calls already wait; DeadlineExceededError when
  // the call passed the calling thread's ScopedCallDeadline (given up alone,
  // or with its connection when its reply carries references);
  // std::invalid_argument for an empty request; std::logic_error on a
  // server end.
  // The request is not given back with Free; the caller only drops it.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) = 0;
  // Takes a stream back; accepts an empty reference.
  virtual void Free(std::shared_ptr<ByteStream> stream) = 0;
  // The connection's number for a module of its module list; throws
  // std::invalid_argument for a name that is not in the list.
  virtual std::uint8_t GetModuleId(const std::string& moduleName) = 0;
  virtual bool IsServer() const = 0;

  // Server end. The stub that publishes `object` under `interfaceName`; an
  // existing stub's count is raised by one, a new one (from the factory, with
  // a new id) starts at its own count of 1. Throws ConnectionLostError when
  // the connection is closed, std::runtime_error (after one log entry) when
  // it holds WIREX_MAX_STUBS stubs or the factory made none, std::logic_error
  // on a client end; whatever the factory raises passes through.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* object, const std::string& interfaceName,
                                                 StubFactory factory) = 0;
  // The stub with this id, or an empty reference.
  virtual std::shared_ptr<IStub> GetStub(int objectId) = 0;
  // Lowers the stub's count through DecreaseReferenceCount and drops the
  // stub from the table when the count reaches 0 or less.
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                          const std::string& interfaceName) = 0;

  // Client end. The live proxy for this id (its count raised by one), else a
  // new one from the factory. The table holds no shared reference to it.
  // Throws std::logic_error on a server end; whatever the factory raises
  // passes through.
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) = 0;
  // Drops the entry for this id unless a newer, live proxy holds it.
  virtual void RemoveProxy(int objectId) = 0;
};

}  // namespace brix::corekit::wirex
