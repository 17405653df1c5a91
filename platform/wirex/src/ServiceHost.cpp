#include "ServiceHost.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "Connection.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/IReceiver.h"

namespace brix::corekit::wirex {
namespace {

// Service name -> the host publishing it in this process. The raw pointer
// identifies the owner (also while it is being destroyed); the weak
// reference is how others reach it. Never locked together with a host's lock.
struct RegistryEntry {
  const ServiceHost* owner = nullptr;
  std::weak_ptr<ServiceHost> host;
};

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, RegistryEntry>& Registry() {
  static std::map<std::string, RegistryEntry> registry;
  return registry;
}

}  // namespace

ServiceHost::ServiceHost(std::size_t maxStubs) : maxStubs_(maxStubs) {}

ServiceHost::~ServiceHost() { Withdraw(); }

std::shared_ptr<ServiceHost> ServiceHost::Find(const std::string& service) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto found = Registry().find(service);
  return found == Registry().end() ? nullptr : found->second.host.lock();
}

void ServiceHost::Publish(Publication publication, std::weak_ptr<IReceiver> receiver) {
  auto next = std::make_shared<const Publication>(std::move(publication));
  {
    // A competing host found here is released after the registry lock, since
    // its destructor takes that lock.
    std::shared_ptr<ServiceHost> holder;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    RegistryEntry& entry = Registry()[next->service];
    holder = entry.host.lock();
    if (holder && holder.get() != this) {
      throw std::runtime_error("service \"" + next->service +
                               "\" is already registered in this process by another connector");
    }
    entry.owner = this;
    entry.host = weak_from_this();
  }
  std::shared_ptr<const Publication> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(publication_, next);
    receiver_ = std::move(receiver);
  }
  if (previous && previous->service != next->service) Unclaim(previous->service);
}

void ServiceHost::Unclaim(const std::string& service) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto found = Registry().find(service);
  if (found != Registry().end() && found->second.owner == this) Registry().erase(found);
}

void ServiceHost::Withdraw() {
  std::shared_ptr<const Publication> publication;
  std::vector<OpenEnd> ends;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publication.swap(publication_);
    ends.swap(ends_);
    receiver_.reset();
  }
  if (publication) Unclaim(publication->service);
  // Outside the lock: closing drops stubs (user code) and reports back
  // through Forget.
  for (auto& open : ends) {
    if (auto end = open.end.lock()) end->Close();
  }
}

std::shared_ptr<Connection> ServiceHost::OpenServerEnd(std::vector<std::string> modules) {
  std::shared_ptr<const Publication> publication;
  std::weak_ptr<IReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publication = publication_;
    receiver = receiver_;
  }
  if (!publication) throw ConnectError("the service is no longer published");
  auto end = Connection::MakeServerEnd(std::move(modules), receiver, maxStubs_);
  try {
    end->PublishRegistered(publication->object, publication->objectName, publication->factory);
  } catch (const std::exception& e) {
    end->Close();
    throw ConnectError("service \"" + publication->service + "\" could not publish its object on a new connection: " +
                       e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (publication_) {
      ends_.erase(std::remove_if(ends_.begin(), ends_.end(), [](const OpenEnd& open) { return open.end.expired(); }),
                  ends_.end());
      ends_.push_back(OpenEnd{end.get(), end});
      return end;
    }
  }
  // Withdrawn while the end was being opened.
  end->Close();
  throw ConnectError("service \"" + publication->service + "\" was withdrawn while connecting");
}

void ServiceHost::Forget(const ConnectionHandler* end) {
  std::lock_guard<std::mutex> lock(mutex_);
  ends_.erase(std::remove_if(ends_.begin(), ends_.end(),
                             [end](const OpenEnd& open) { return open.raw == end || open.end.expired(); }),
              ends_.end());
}

std::size_t ServiceHost::OpenServerEnds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ends_.size();
}

}  // namespace brix::corekit::wirex
