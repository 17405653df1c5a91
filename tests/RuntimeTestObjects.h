#pragma once
// Small stubs, proxies and factories for the runtime's own tests: they count
// what the runtime does to them and can run a scripted Receive.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/IStub.h"

namespace wirex_test {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::ConnectionHandler;
using brix::corekit::wirex::IProxy;
using brix::corekit::wirex::IStub;
using Stream = std::shared_ptr<ByteStream>;

inline Stream Bytes(const std::vector<std::uint8_t>& bytes) {
  auto s = std::make_shared<ByteStream>(bytes.size());
  if (!bytes.empty()) s->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return s;
}

inline std::vector<std::uint8_t> Content(const ByteStream& s) {
  return std::vector<std::uint8_t>(s.Data(), s.Data() + s.Size());
}

// Holds its connection, as the component's stubs do (so a server end and
// its stubs keep each other alive until the end closes).
class TestStub : public IStub {
 public:
  using ReceiveFn = std::function<Stream(TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection)>;

  TestStub(int id, void* object, std::shared_ptr<ConnectionHandler> connection)
      : id_(id), object_(object), connection_(std::move(connection)) {}
  ~TestStub() override {
    if (onDestroy) onDestroy();
  }

  int GetId() override { return id_; }
  void* GetObjectPointer() override { return object_; }
  Stream Receive(Stream request, std::shared_ptr<ConnectionHandler> connection) override {
    return onReceive ? onReceive(*this, std::move(request), std::move(connection)) : nullptr;
  }
  void IncreaseReferenceCount() override { ++count; }
  int DecreaseReferenceCount(int n) override {
    count -= n;
    return count;
  }
  bool QueryFlag(std::int32_t) override { return true; }

  const std::shared_ptr<ConnectionHandler>& Connection() const { return connection_; }

  int count = 1;
  ReceiveFn onReceive;
  std::function<void()> onDestroy;

 private:
  int id_;
  void* object_;
  std::shared_ptr<ConnectionHandler> connection_;
};

// A stub factory that remembers what it made and what it was given.
struct StubMaker {
  struct Made {
    void* object;
    int id;
    std::weak_ptr<ConnectionHandler> connection;
    std::weak_ptr<TestStub> stub;
  };

  brix::corekit::wirex::StubFactory Factory(TestStub::ReceiveFn onReceive = nullptr) {
    return [this, onReceive](void* object, int id, std::shared_ptr<ConnectionHandler> connection) {
      auto stub = std::make_shared<TestStub>(id, object, connection);
      stub->onReceive = onReceive;
      std::lock_guard<std::mutex> lock(mutex);
      made.push_back(Made{object, id, connection, stub});
      return std::shared_ptr<IStub>(stub);
    };
  }
  std::vector<Made> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return made;
  }

  std::mutex mutex;
  std::vector<Made> made;
};

// Holds its connection and, like the component's proxies, leaves the
// proxy table when it is destroyed (unless told not to).
class TestProxy : public IProxy {
 public:
  TestProxy(int id, std::shared_ptr<ConnectionHandler> connection) : id_(id), connection_(std::move(connection)) {}
  ~TestProxy() override {
    if (onDestroy) onDestroy(*this);
    if (removeOnDestroy && connection_) connection_->RemoveProxy(id_);
  }
  int GetId() override { return id_; }
  void IncreaseReferenceCount() override { count.fetch_add(1); }

  const std::shared_ptr<ConnectionHandler>& Connection() const { return connection_; }

  std::atomic<int> count{1};
  bool removeOnDestroy = true;
  std::function<void(TestProxy&)> onDestroy;

 private:
  int id_;
  std::shared_ptr<ConnectionHandler> connection_;
};

// Request content: the object id (4 bytes, little-endian), then `payload`.
inline Stream Request(std::int32_t id, std::vector<std::uint8_t> payload = {}) {
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                                     static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return Bytes(bytes);
}

// A stub behaviour: replies 'R' followed by whatever the request holds after its id.
inline Stream Echo(TestStub&, Stream request, std::shared_ptr<ConnectionHandler> connection) {
  const auto rest = static_cast<unsigned>(request->Remaining());
  auto reply = connection->Allocate(static_cast<int>(rest) + 1);
  const std::uint8_t mark = 'R';
  reply->Write(&mark, 1);
  reply->Write(request->Read(rest), rest);
  return reply;
}

}  // namespace wirex_test
