/*
 * Plays one end of a connection in memory, so that marshalling code can run without a transport.
 * Each handler call is first logged as a Call under mutex_, then answered from a script, the
 * module map or the stub and proxy tables. The mutex is not recursive, so scripts, factories and
 * reference count changes run with it released and may call back into the connection. The stub
 * table owns its entries, while the proxy table only observes them, which is why stubs need an
 * explicit drop and proxies simply expire.
 */
#include "RecordingConnection.h"

#include <stdexcept>

namespace brix::testing {

using corekit::wirex::ByteStream;
using corekit::wirex::IProxy;
using corekit::wirex::IStub;

std::vector<std::uint8_t> Bytes(const ByteStream& stream) {
  return std::vector<std::uint8_t>(stream.Data(), stream.Data() + stream.Size());
}

RecordingConnection::RecordingConnection(bool isServer)
    : modules{{"vexoprinterbillingcounter", 0}, {"vexo", 1}, {"unitlink", 2}}, isServer_(isServer) {}

RecordingConnection::~RecordingConnection() {
  // Drop stubs outside the lock: their destructors release what they hold.
  std::map<int, std::shared_ptr<IStub>> stubs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stubs.swap(stubs_);
  }
}

RecordingConnection::Stream RecordingConnection::Reply(const std::vector<std::uint8_t>& bytes) {
  auto s = std::make_shared<ByteStream>(bytes.size());
  // An empty vector's data() may be null, so nothing is written for it and the stream stays at
  // size 0.
  if (!bytes.empty()) s->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return s;
}

// Const because IsServer is const and is logged too; the mutex and the log are mutable for this.
void RecordingConnection::Record(Call call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<Call> RecordingConnection::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingConnection::Ops() const {
  std::vector<std::string> out;
  for (const auto& c : Calls()) out.push_back(c.op);
  return out;
}

std::vector<Call> RecordingConnection::CallsOf(const std::string& op) const {
  std::vector<Call> out;
  for (const auto& c : Calls())
    if (c.op == op) out.push_back(c);
  return out;
}

void RecordingConnection::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::size_t RecordingConnection::StubCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stubs_.size();
}

std::size_t RecordingConnection::LiveProxyCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  // Entries of destroyed proxies stay until RemoveProxy or a replacement, so they are skipped
  // here: three entries with one expired count as 2.
  for (const auto& [id, weak] : proxies_) n += weak.expired() ? 0 : 1;
  return n;
}

// The stub must not be null, and one with an id already in the table replaces the earlier stub.
// The second table is keyed by object and interface name together, so one object can have a
// separate stub for each interface. nextStubId is not advanced, so stubs added by hand need ids
// that it will not hand out later.
void RecordingConnection::AddStub(std::shared_ptr<IStub> stub, void* object, const std::string& interfaceName) {
  std::lock_guard<std::mutex> lock(mutex_);
  int id = stub->GetId();
  stubIds_[{object, interfaceName}] = id;
  stubs_[id] = std::move(stub);
}

void RecordingConnection::DropStubs() {
  // Destroyed outside the lock: a stub's destructor releases this connection.
  std::map<int, std::shared_ptr<IStub>> stubs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stubs.swap(stubs_);
    // The id lookup is emptied with the stubs, but nextStubId keeps counting, so later stubs do
    // not get the dropped ids.
    stubIds_.clear();
  }
}

RecordingConnection::Stream RecordingConnection::Allocate(int size) {
  // Checked before the cast, which would turn -1 into a huge unsigned size. A refused request is
  // not logged.
  if (size < 0) throw std::invalid_argument("Allocate: negative size");
  auto s = std::make_shared<ByteStream>(static_cast<std::size_t>(size));
  Call c;
  c.op = "Allocate";
  c.size = size;
  c.stream = s.get();
  {
    // This lock ends before Record is called, since Record takes the same mutex. The reference is
    // weak so that the fake does not prolong the stream's life.
    std::lock_guard<std::mutex> lock(mutex_);
    lastAllocated_ = s;
  }
  Record(std::move(c));
  return s;
}

RecordingConnection::Stream RecordingConnection::Send(Stream request, bool waitForReply) {
  Call c;
  c.op = "Send";
  c.stream = request.get();
  // The wait flag is stored in the id field: 1 when a reply is awaited, 0 when not.
  c.id = waitForReply ? 1 : 0;
  // The content is copied before the script runs, so the log shows the request as it was passed
  // in, whatever the script does to the stream.
  if (request) c.bytes = Bytes(*request);
  Record(std::move(c));
  if (onSend) return onSend(request);
  return std::make_shared<ByteStream>(0);
}

void RecordingConnection::Free(Stream stream) {
  Call c;
  c.op = "Free";
  c.stream = stream.get();
  c.empty = !stream;
  if (stream) c.bytes = Bytes(*stream);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The latest allocated stream need not be the one being freed. If it has already been
    // destroyed, the recorded size stays 0.
    if (auto last = lastAllocated_.lock()) c.lastAllocatedSize = last->Size();
  }
  Record(std::move(c));
}

std::uint8_t RecordingConnection::GetModuleId(const std::string& moduleName) {
  Call c;
  c.op = "GetModuleId";
  c.text = moduleName;
  Record(std::move(c));
  // The lookup follows the logging, so a request for an unknown module is recorded before it
  // raises.
  auto it = modules.find(moduleName);
  if (it == modules.end()) throw std::invalid_argument("unknown module " + moduleName);
  return it->second;
}

bool RecordingConnection::IsServer() const {
  Call c;
  c.op = "IsServer";
  Record(std::move(c));
  return isServer_;
}

std::shared_ptr<IStub> RecordingConnection::GetOrCreateStub(void* object, const std::string& interfaceName,
                                                            corekit::wirex::StubFactory factory) {
  Call c;
  c.op = "GetOrCreateStub";
  c.pointer = object;
  c.text = interfaceName;
  Record(std::move(c));
  std::shared_ptr<IStub> existing;
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stubIds_.find({object, interfaceName});
    // Both tables are checked because a stub dropped by DecreaseStubReferenceCount leaves its id
    // behind in stubIds_. If an object's stub had id 1 and was dropped, the next request finds 1
    // but no stub, takes a fresh id such as 2, and AddStub overwrites the old mapping.
    if (it != stubIds_.end() && stubs_.count(it->second) != 0) {
      existing = stubs_[it->second];
    } else {
      id = nextStubId++;
    }
  }
  if (existing) {
    existing->IncreaseReferenceCount();
    return existing;
  }
  // shared_from_this needs the connection to be owned by a shared_ptr, as Make provides; otherwise
  // it throws. A null result is returned without being put in the table, though its id is used up.
  auto stub = factory(object, id, shared_from_this());
  if (stub) AddStub(stub, object, interfaceName);
  return stub;
}

// Unlike GetOrCreateStub, this leaves the reference count alone and returns null for an unknown
// id.
std::shared_ptr<IStub> RecordingConnection::GetStub(int objectId) {
  Call c;
  c.op = "GetStub";
  c.id = objectId;
  Record(std::move(c));
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stubs_.find(objectId);
  return it == stubs_.end() ? nullptr : it->second;
}

void RecordingConnection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                                     const std::string& interfaceName) {
  Call c;
  c.op = "DecreaseStubReferenceCount";
  c.pointer = stub.get();
  c.id = count;
  c.text = interfaceName;
  Record(std::move(c));
  if (!forwardDecrease || !stub) return;
  if (stub->DecreaseReferenceCount(count) > 0) return;
  std::shared_ptr<IStub> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stubs_.find(stub->GetId());
    // The id alone is not enough, as another stub may have taken its place in the table; only the
    // very stub that was released is removed.
    if (it != stubs_.end() && it->second == stub) {
      // Moved out so that the table's reference is let go after the lock, when `dropped` leaves
      // scope.
      dropped = std::move(it->second);
      stubs_.erase(it);
    }
  }
}

std::shared_ptr<IProxy> RecordingConnection::GetOrCreateProxy(int objectId, corekit::wirex::ProxyFactory factory) {
  Call c;
  c.op = "GetOrCreateProxy";
  c.id = objectId;
  Record(std::move(c));
  std::shared_ptr<IProxy> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = proxies_.find(objectId);
    // lock() yields a strong reference, so the proxy cannot vanish between leaving this block and
    // having its count raised.
    if (it != proxies_.end()) live = it->second.lock();
  }
  if (live) {
    live->IncreaseReferenceCount();
    return live;
  }
  auto proxy = factory(objectId, shared_from_this());
  if (proxy) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also overwrites an expired entry, so an id whose proxy has died gets a new one.
    proxies_[objectId] = proxy;
  }
  return proxy;
}

void RecordingConnection::RemoveProxy(int objectId) {
  Call c;
  c.op = "RemoveProxy";
  c.id = objectId;
  Record(std::move(c));
  // If the script raises, the call is logged but the table is unchanged.
  if (onRemoveProxy) onRemoveProxy(objectId);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = proxies_.find(objectId);
  // Only a dead entry is erased. If proxy 7 is going away while a new proxy 7 has already been
  // registered, the entry is live and must stay.
  if (it != proxies_.end() && it->second.expired()) proxies_.erase(it);
}

}  // namespace brix::testing
