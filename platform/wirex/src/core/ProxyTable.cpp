/*
 * Hands out one shared proxy per object id for as long as it lives, and keeps the process's proxy
 * count in step with the entries. GetOrCreate looks up under the lock, makes a proxy outside it,
 * then locks again to store it, so two threads may both make one for the same id.
 */
#include "core/ProxyTable.h"

#include "brix/corekit/wirex/IProxy.h"

namespace brix::corekit::wirex {

ProxyTable::~ProxyTable() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Expired entries are included: each was counted once when it was inserted.
  internal::CountProxies(-static_cast<long>(proxies_.size()));
}

std::shared_ptr<IProxy> ProxyTable::GetOrCreate(int objectId, const ProxyFactory& factory,
                                                const std::shared_ptr<ConnectionHandler>& connection) {
  std::shared_ptr<IProxy> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = proxies_.find(objectId);
    if (found != proxies_.end()) live = found->second.lock();
  }
  if (live) {
    live->IncreaseReferenceCount();
    return live;
  }
  std::shared_ptr<IProxy> made = factory ? factory(objectId, connection) : nullptr;
  if (!made) return made;
  std::lock_guard<std::mutex> lock(mutex_);
  auto [slot, inserted] = proxies_.try_emplace(objectId, made);
  if (inserted) {
    internal::CountProxies(1);
  } else if (slot->second.expired()) {
    // The entry takes the place of an expired one already counted, so the count stays as it is.
    slot->second = made;
  }
  return made;
}

void ProxyTable::Remove(int objectId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = proxies_.find(objectId);
  if (found != proxies_.end() && found->second.expired()) {
    proxies_.erase(found);
    internal::CountProxies(-1);
  }
}

std::size_t ProxyTable::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxies_.size();
}

}  // namespace brix::corekit::wirex
