#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "core/AdaptiveMutex.h"
#include "core/Internal.h"

namespace brix::corekit::wirex {

// Raised by a closed table: the connection is gone, which is not a failure of
// the call that met it. Dispatch reports it as a lost connection, never as a
// failed call.
class WIREX_INTERNAL_API ClosedConnectionError : public ConnectionLostError {
 public:
  using ConnectionLostError::ConnectionLostError;
};

// The stubs of one server end, by object id and by (object address,
// interface name). Calls on one connection run on several threads at once,
// so counts are changed (by GetOrCreate and Decrease) only under the table's
// lock: one stub's count never changes from two threads at once, and a
// release that takes a stub to 0 and a get that hands the same stub out are
// ordered. The stubs' count operations are plain arithmetic; factories and
// stub destructors (user code that may call back into the connection) run
// with no lock held.
class WIREX_INTERNAL_API StubTable {
 public:
  // `maxStubs`: how many stubs the table holds at most besides the
  // registered object's (at least 1): the limit bounds what a peer makes the
  // server publish for it, and the registered stub is there before it asks.
  explicit StubTable(std::size_t maxStubs);
  // Releases the stubs still held, after the maps are emptied.
  ~StubTable();
  StubTable(const StubTable&) = delete;
  StubTable& operator=(const StubTable&) = delete;

  // Holds the registered object's stub under id 0. It is not yet handed
  // out: the first GetOrCreate that finds it leaves its count as it is, so
  // that after the handshake the stub's count matches the client proxy's.
  void AddRegistered(std::shared_ptr<IStub> stub, void* object, const std::string& interfaceName);

  // The stub for (object, interfaceName): an existing one with its count
  // raised (unless it is the registered stub's first hand-out), else a new
  // one from `factory` with the next free id (1, 2, ...), called without
  // the lock. Throws std::runtime_error (after one log entry) when the table
  // is full, or when the factory made no stub; ClosedConnectionError when the
  // table is closed.
  std::shared_ptr<IStub> GetOrCreate(void* object, const std::string& interfaceName, const StubFactory& factory,
                                     const std::shared_ptr<ConnectionHandler>& connection);
  // The stub with this id, or empty.
  std::shared_ptr<IStub> Get(int objectId) const;
  // Lowers the stub's count by `count`; at 0 or less the stub leaves the
  // table (the caller's reference keeps it alive until the caller drops it).
  void Decrease(const std::shared_ptr<IStub>& stub, int count);
  // Drops every stub and refuses new ones; idempotent.
  void Close();

  std::size_t Size() const;
  // True once GetOrCreate refused a stub for the limit: the peer asked for
  // more than a connection may hold, and its connection is to be closed.
  bool ReachedLimit() const;

 private:
  // Kept small: a connection may hold many stubs. The interface name is an
  // index into names_ (a connection sees few distinct names); the object's
  // address is the stub's own GetObjectPointer.
  struct Entry {
    std::shared_ptr<IStub> stub;
    std::uint32_t name;
    bool handedOut;
  };
  using Entries = std::unordered_map<int, Entry>;

  std::uint32_t NameLocked(const std::string& interfaceName);
  // The id of the stub for (object, name), or -1.
  int FindLocked(void* object, std::uint32_t name) const;
  // `object`: the stub's GetObjectPointer, asked before the lock was taken.
  void EraseLocked(Entries::iterator entry, void* object, std::vector<std::shared_ptr<IStub>>& dropped);
  int NextFreeIdLocked();
  static void Release(std::vector<std::shared_ptr<IStub>>& dropped);

  const std::size_t maxStubs_;
  mutable AdaptiveMutex mutex_;
  Entries byId_;
  // Object address -> ids of its stubs (one per interface name).
  std::unordered_multimap<std::uintptr_t, int> byObject_;
  std::vector<std::string> names_;
  std::size_t creating_ = 0;  // factories running outside the lock
  int nextId_ = 1;
  bool closed_ = false;
  // Read without the lock by every dispatch; set under it.
  std::atomic<bool> reachedLimit_{false};
};

}  // namespace brix::corekit::wirex
