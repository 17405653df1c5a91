#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "core/Internal.h"

namespace brix::corekit::wirex {

// The proxies of one client end, by object id. The table never owns a
// proxy (a proxy's end, and so its release message, comes only from its
// users dropping it); it holds weak references. Factories and count
// operations run with no lock held.
class WIREX_INTERNAL_API ProxyTable {
 public:
  ProxyTable() = default;
  ~ProxyTable();
  ProxyTable(const ProxyTable&) = delete;
  ProxyTable& operator=(const ProxyTable&) = delete;

  // The live proxy for this id with its count raised (while a shared
  // reference to it is held), else a new one from `factory`, called without
  // the lock. A new proxy is stored unless another live proxy took the id
  // meanwhile; either way it is returned, since its own count stands for the
  // reference that the caller received. An empty factory result is returned
  // as it is and stored nowhere.
  std::shared_ptr<IProxy> GetOrCreate(int objectId, const ProxyFactory& factory,
                                      const std::shared_ptr<ConnectionHandler>& connection);
  // Drops the entry for this id only when its proxy is gone (expired), so a
  // newer live proxy for the same id stays.
  void Remove(int objectId);

  // Entries held, live or expired.
  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::map<int, std::weak_ptr<IProxy>> proxies_;
};

}  // namespace brix::corekit::wirex
