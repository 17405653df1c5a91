#include "StubTable.h"

#include <limits>
#include <stdexcept>

#include "brix/corekit/wirex/IStub.h"

namespace brix::corekit::wirex {

StubTable::StubTable(std::size_t maxStubs) : maxStubs_(maxStubs == 0 ? 1 : maxStubs) {}

StubTable::~StubTable() {
  Entries entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries.swap(byId_);
    byObject_.clear();
  }
  Release(entries);
}

void StubTable::Release(Entries& entries) {
  internal::CountStubs(-static_cast<long>(entries.size()));
  entries.clear();
}

void StubTable::AddRegistered(std::shared_ptr<IStub> stub, void* object, const std::string& interfaceName) {
  if (!stub) throw std::invalid_argument("StubTable: the registered object's stub factory made no stub");
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) throw std::runtime_error("StubTable: the connection is closed");
  Entry entry{std::move(stub), {object, interfaceName}, false};
  byObject_[entry.key] = 0;
  byId_[0] = std::move(entry);
  internal::CountStubs(1);
}

int StubTable::NextFreeIdLocked() {
  // Ids are never 0 (the registered object) nor negative; they wrap after
  // INT_MAX and skip ids still in use (the table is bounded, so this ends).
  for (;;) {
    const int id = nextId_;
    nextId_ = nextId_ == std::numeric_limits<int>::max() ? 1 : nextId_ + 1;
    if (byId_.count(id) == 0) return id;
  }
}

std::shared_ptr<IStub> StubTable::GetOrCreate(void* object, const std::string& interfaceName,
                                              const StubFactory& factory,
                                              const std::shared_ptr<ConnectionHandler>& connection) {
  std::pair<void*, std::string> key{object, interfaceName};
  std::shared_ptr<IStub> existing;
  bool raise = true;
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw std::runtime_error("StubTable: the connection is closed");
    auto found = byObject_.find(key);
    if (found != byObject_.end()) {
      Entry& entry = byId_.at(found->second);
      existing = entry.stub;
      raise = entry.handedOut;
      entry.handedOut = true;
    } else if (byId_.size() + creating_ >= maxStubs_) {
      id = -1;
      reachedLimit_ = true;
    } else {
      id = NextFreeIdLocked();
      ++creating_;
    }
  }
  if (existing) {
    if (raise) existing->IncreaseReferenceCount();
    return existing;
  }
  if (id < 0) {
    const std::string text = "a connection reached its limit of " + std::to_string(maxStubs_) +
                             " stubs (WIREX_MAX_STUBS) while publishing interface " + interfaceName;
    internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::StubTable::GetOrCreate", internal::kLogStubLimit,
                       text);
    throw std::runtime_error(text);
  }

  std::shared_ptr<IStub> made;
  try {
    made = factory ? factory(object, id, connection) : nullptr;
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --creating_;
    throw;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --creating_;
  if (!made) throw std::runtime_error("StubTable: the stub factory for interface " + interfaceName + " made no stub");
  // A table closed meanwhile keeps nothing: the new stub goes back to the
  // caller only, so no stub outlives its closed connection in the table.
  if (closed_) return made;
  // Another thread may have published the same object meanwhile; both stubs
  // stay valid under their own ids, the first one keeps the object's key.
  byObject_.emplace(key, id);
  byId_[id] = Entry{made, std::move(key), true};
  internal::CountStubs(1);
  return made;
}

std::shared_ptr<IStub> StubTable::Get(int objectId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byId_.find(objectId);
  return found == byId_.end() ? nullptr : found->second.stub;
}

void StubTable::Decrease(const std::shared_ptr<IStub>& stub, int count) {
  if (!stub) throw std::invalid_argument("DecreaseStubReferenceCount: empty stub");
  if (stub->DecreaseReferenceCount(count) > 0) return;
  const int claimedId = stub->GetId();
  Entries dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry is found by the stub itself: a stub of another connection,
    // or one already dropped, leaves the table as it is.
    auto it = byId_.find(claimedId);
    if (it == byId_.end() || it->second.stub != stub) {
      it = byId_.begin();
      while (it != byId_.end() && it->second.stub != stub) ++it;
    }
    if (it != byId_.end()) {
      auto key = byObject_.find(it->second.key);
      if (key != byObject_.end() && key->second == it->first) byObject_.erase(key);
      dropped.insert(byId_.extract(it));
    }
  }
  Release(dropped);
}

void StubTable::Close() {
  Entries entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    entries.swap(byId_);
    byObject_.clear();
  }
  Release(entries);
}

std::size_t StubTable::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return byId_.size();
}

}  // namespace brix::corekit::wirex

namespace brix::corekit::wirex {

bool StubTable::ReachedLimit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reachedLimit_;
}

}  // namespace brix::corekit::wirex
