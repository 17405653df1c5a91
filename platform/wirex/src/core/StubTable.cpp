#include "core/StubTable.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/IStub.h"

namespace brix::corekit::wirex {
namespace {

std::uintptr_t Address(void* object) { return reinterpret_cast<std::uintptr_t>(object); }

}  // namespace

StubTable::StubTable(std::size_t maxStubs) : maxStubs_(maxStubs == 0 ? 1 : maxStubs) {}

StubTable::~StubTable() { Close(); }

void StubTable::Release(std::vector<std::shared_ptr<IStub>>& dropped) {
  internal::CountStubs(-static_cast<long>(dropped.size()));
  dropped.clear();
}

std::uint32_t StubTable::NameLocked(const std::string& interfaceName) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == interfaceName) return static_cast<std::uint32_t>(i);
  }
  names_.push_back(interfaceName);
  return static_cast<std::uint32_t>(names_.size() - 1);
}

int StubTable::FindLocked(void* object, std::uint32_t name) const {
  auto range = byObject_.equal_range(Address(object));
  for (auto it = range.first; it != range.second; ++it) {
    auto entry = byId_.find(it->second);
    if (entry != byId_.end() && entry->second.name == name) return it->second;
  }
  return -1;
}

void StubTable::EraseLocked(Entries::iterator entry, void* object, std::vector<std::shared_ptr<IStub>>& dropped) {
  auto range = byObject_.equal_range(Address(object));
  auto it = range.first;
  while (it != range.second && it->second != entry->first) ++it;
  if (it == range.second) {
    // A stub whose GetObjectPointer is not the address it was made for.
    it = byObject_.begin();
    while (it != byObject_.end() && it->second != entry->first) ++it;
  }
  if (it != byObject_.end()) byObject_.erase(it);
  dropped.push_back(std::move(entry->second.stub));
  byId_.erase(entry);
}

void StubTable::AddRegistered(std::shared_ptr<IStub> stub, void* object, const std::string& interfaceName) {
  if (!stub) throw std::invalid_argument("StubTable: the registered object's stub factory made no stub");
  std::lock_guard<AdaptiveMutex> lock(mutex_);
  if (closed_) throw ClosedConnectionError("StubTable: the connection is closed");
  if (byId_.count(0) != 0) throw std::logic_error("StubTable: the registered object is published already");
  byId_.emplace(0, Entry{std::move(stub), NameLocked(interfaceName), false});
  byObject_.emplace(Address(object), 0);
  internal::CountStubs(1);
}

int StubTable::NextFreeIdLocked() {
  // Ids are never 0 (the registered object) nor negative, and are not reused
  // while the table holds them: a call for a dropped object must fail, never
  // reach another one. They wrap after INT_MAX; the table is bounded, so the
  // search ends.
  for (;;) {
    const int id = nextId_;
    nextId_ = nextId_ == std::numeric_limits<int>::max() ? 1 : nextId_ + 1;
    if (byId_.count(id) == 0) return id;
  }
}

std::shared_ptr<IStub> StubTable::GetOrCreate(void* object, const std::string& interfaceName,
                                              const StubFactory& factory,
                                              const std::shared_ptr<ConnectionHandler>& connection) {
  std::shared_ptr<IStub> existing;
  int id = 0;
  std::uint32_t name = 0;
  {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    if (closed_) throw ClosedConnectionError("StubTable: the connection is closed");
    name = NameLocked(interfaceName);
    const int found = FindLocked(object, name);
    if (found >= 0) {
      Entry& entry = byId_.at(found);
      existing = entry.stub;
      // Raised under the lock: a Decrease that would drop this stub either
      // ran before (and the stub was not found) or runs after this hand-out.
      if (entry.handedOut) existing->IncreaseReferenceCount();
      entry.handedOut = true;
    } else if (byId_.size() - byId_.count(0) + creating_ >= maxStubs_) {
      id = -1;
      reachedLimit_.store(true, std::memory_order_release);
    } else {
      id = NextFreeIdLocked();
      ++creating_;
    }
  }
  if (existing) return existing;
  if (id < 0) {
    const std::string text = "a connection reached its limit of " + std::to_string(maxStubs_) +
                             " stubs (WIREX_MAX_STUBS) while publishing interface " + interfaceName;
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogStubLimit,
                       text);
    throw std::runtime_error(text);
  }

  std::shared_ptr<IStub> made;
  try {
    made = factory ? factory(object, id, connection) : nullptr;
  } catch (...) {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    --creating_;
    throw;
  }
  std::lock_guard<AdaptiveMutex> lock(mutex_);
  --creating_;
  if (!made) throw std::runtime_error("StubTable: the stub factory for interface " + interfaceName + " made no stub");
  // A table closed meanwhile keeps nothing: the new stub goes back to the
  // caller only, so no stub outlives its closed connection in the table.
  if (closed_) return made;
  // Another thread may have published the same object meanwhile; both stubs
  // stay valid under their own ids (each counts its own hand-outs).
  byId_.emplace(id, Entry{made, name, true});
  byObject_.emplace(Address(object), id);
  internal::CountStubs(1);
  return made;
}

std::shared_ptr<IStub> StubTable::Get(int objectId) const {
  std::lock_guard<AdaptiveMutex> lock(mutex_);
  auto found = byId_.find(objectId);
  return found == byId_.end() ? nullptr : found->second.stub;
}

void StubTable::Decrease(const std::shared_ptr<IStub>& stub, int count) {
  if (!stub) throw std::invalid_argument("DecreaseStubReferenceCount: empty stub");
  std::vector<std::shared_ptr<IStub>> dropped;
  {
    // The count is lowered, and the stub dropped at 0, in one step under the
    // lock, so a GetOrCreate handing out the same stub on another thread sees
    // it either before (and its raise is counted here) or not at all.
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    if (stub->DecreaseReferenceCount(count) > 0) return;
    const int claimedId = stub->GetId();
    void* const object = stub->GetObjectPointer();
    // The entry is found by the stub itself: a stub of another connection,
    // or one already dropped, leaves the table as it is.
    auto it = byId_.find(claimedId);
    if (it == byId_.end() || it->second.stub != stub) {
      it = byId_.begin();
      while (it != byId_.end() && it->second.stub != stub) ++it;
    }
    if (it != byId_.end()) EraseLocked(it, object, dropped);
  }
  Release(dropped);
}

void StubTable::Close() {
  std::vector<std::shared_ptr<IStub>> dropped;
  {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    closed_ = true;
    dropped.reserve(byId_.size());
    for (auto& [id, entry] : byId_) dropped.push_back(std::move(entry.stub));
    byId_.clear();
    byObject_.clear();
  }
  Release(dropped);
}

std::size_t StubTable::Size() const {
  std::lock_guard<AdaptiveMutex> lock(mutex_);
  return byId_.size();
}

bool StubTable::ReachedLimit() const { return reachedLimit_.load(std::memory_order_acquire); }

}  // namespace brix::corekit::wirex
