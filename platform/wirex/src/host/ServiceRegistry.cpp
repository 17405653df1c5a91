#include "host/ServiceRegistry.h"

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace brix::corekit::wirex {

namespace {

// The raw pointer identifies the owner (also while it is being destroyed);
// the weak reference is how others reach it.
struct Entry {
  const ServiceHost* owner = nullptr;
  std::weak_ptr<ServiceHost> host;
};

// Never destroyed. A host dies with its connector, and the connector
// instance of an interface library is a static of that library, destroyed at
// process exit after (or before) this file's statics: a registry destroyed
// first would be used after its end by the host's withdrawal.
template <typename T>
T& NeverDestroyed() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = new (storage) T();
  return *object;
}

std::mutex& RegistryMutex() { return NeverDestroyed<std::mutex>(); }

std::map<std::string, Entry>& Entries() { return NeverDestroyed<std::map<std::string, Entry>>(); }

}  // namespace

bool ServiceRegistry::Claim(const std::string& service, const ServiceHost* owner, std::weak_ptr<ServiceHost> host) {
  // A competing host found here is released after the registry lock, since
  // its destructor takes that lock.
  std::shared_ptr<ServiceHost> holder;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Entry& entry = Entries()[service];
  holder = entry.host.lock();
  if (holder && holder.get() != owner) {
    throw std::runtime_error("service \"" + service + "\" is already registered in this process by another connector");
  }
  const bool claimedNow = entry.owner != owner;
  entry.owner = owner;
  entry.host = std::move(host);
  return claimedNow;
}

void ServiceRegistry::Unclaim(const std::string& service, const ServiceHost* owner) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto found = Entries().find(service);
  if (found != Entries().end() && found->second.owner == owner) Entries().erase(found);
}

std::shared_ptr<ServiceHost> ServiceRegistry::Find(const std::string& service) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto found = Entries().find(service);
  return found == Entries().end() ? nullptr : found->second.host.lock();
}

}  // namespace brix::corekit::wirex
