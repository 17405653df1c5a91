#pragma once
// Test doubles for the component's tests: a server implementation, a counter
// object, brokers that note what they make and when they die, and helpers for
// building raw requests and reading fatal entries.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RecordingConnection.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"

namespace brix::testing {

// Records, in order, the names given by the doubles' destructors.
class DeathNotes {
 public:
  void Note(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

class TestCounter : public iface::vexo::ICounterServer {
 public:
  explicit TestCounter(std::int64_t count = 0) : count_(count) {}
  std::int64_t GetCount() override { return count_; }

 private:
  std::int64_t count_;
};

// An IServer whose get runs `onGet` (default: returns `result`). Its public
// using-declarations open the protected registration operations to tests.
class TestServer : public iface::vexoprinterbillingcounter::IServer {
 public:
  TestServer() = default;
  TestServer(std::shared_ptr<DeathNotes> notes, std::string name) : notes_(std::move(notes)), name_(std::move(name)) {}
  ~TestServer() override {
    if (notes_) notes_->Note(name_);
  }

  std::shared_ptr<iface::vexo::ICounterServer> get() override {
    ++getCalls;
    if (onGet) return onGet();
    return result;
  }

  using IServer::RegisterServer;
  using IServer::RegisterServerUsingBrokers;
  using IServer::UnregisterServer;

  std::function<std::shared_ptr<iface::vexo::ICounterServer>()> onGet;
  std::shared_ptr<iface::vexo::ICounterServer> result;
  std::atomic<int> getCalls{0};

 private:
  std::shared_ptr<DeathNotes> notes_;
  std::string name_;
};

// This component's broker, counting its calls and noting its destruction;
// the work is the standard broker's.
class CountingBroker : public iface::vexoprinterbillingcounter::InterfaceBroker {
 public:
  CountingBroker() = default;
  CountingBroker(std::shared_ptr<DeathNotes> notes, std::string name) : notes_(std::move(notes)), name_(std::move(name)) {}
  ~CountingBroker() override {
    if (notes_) notes_->Note(name_);
  }

  std::shared_ptr<corekit::wirex::IProxy> makeServerProxy(
      int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
      std::shared_ptr<iface::vexoprinterbillingcounter::InterfaceBrokers> brokers) override {
    ++proxiesMade;
    return InterfaceBroker::makeServerProxy(objectId, std::move(connection), std::move(brokers));
  }
  std::shared_ptr<corekit::wirex::IStub> makeServerStub(
      void* object, int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
      std::shared_ptr<iface::vexoprinterbillingcounter::InterfaceBrokers> brokers,
      std::shared_ptr<iface::vexoprinterbillingcounter::IServer> server) override {
    ++stubsMade;
    return InterfaceBroker::makeServerStub(object, objectId, std::move(connection), std::move(brokers),
                                           std::move(server));
  }
  std::shared_ptr<iface::vexoprinterbillingcounter::IServer> getServerInstance(
      std::shared_ptr<corekit::wirex::IStub> stub) override {
    ++instancesAsked;
    return InterfaceBroker::getServerInstance(std::move(stub));
  }

  std::atomic<int> proxiesMade{0};
  std::atomic<int> stubsMade{0};
  std::atomic<int> instancesAsked{0};

 private:
  std::shared_ptr<DeathNotes> notes_;
  std::string name_;
};

// The sibling broker, counting the counter stubs and proxies it makes and
// noting its destruction.
class CountingVexoBroker : public iface::vexo::InterfaceBroker {
 public:
  CountingVexoBroker() = default;
  CountingVexoBroker(std::shared_ptr<DeathNotes> notes, std::string name)
      : notes_(std::move(notes)), name_(std::move(name)) {}
  ~CountingVexoBroker() override {
    if (notes_) notes_->Note(name_);
  }

  std::shared_ptr<corekit::wirex::IProxy> makeCounterServerProxy(
      int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
      std::shared_ptr<iface::vexo::InterfaceBrokers> brokers) override {
    ++proxiesMade;
    return InterfaceBroker::makeCounterServerProxy(objectId, std::move(connection), std::move(brokers));
  }
  std::shared_ptr<corekit::wirex::IStub> makeCounterServerStub(
      void* object, int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection,
      std::shared_ptr<iface::vexo::InterfaceBrokers> brokers,
      std::shared_ptr<iface::vexo::ICounterServer> implementation) override {
    ++stubsMade;
    return InterfaceBroker::makeCounterServerStub(object, objectId, std::move(connection), std::move(brokers),
                                                  std::move(implementation));
  }

  std::atomic<int> proxiesMade{0};
  std::atomic<int> stubsMade{0};

 private:
  std::shared_ptr<DeathNotes> notes_;
  std::string name_;
};

// An aggregate holding the two counting brokers.
struct CountingBrokers {
  std::shared_ptr<iface::vexoprinterbillingcounter::InterfaceBrokers> brokers;
  CountingBroker* broker = nullptr;          // owned by `brokers`
  CountingVexoBroker* vexoBroker = nullptr;  // owned by `brokers`
};
inline CountingBrokers MakeCountingBrokers(std::shared_ptr<DeathNotes> notes = nullptr) {
  CountingBrokers out;
  out.brokers = std::make_shared<iface::vexoprinterbillingcounter::InterfaceBrokers>();
  auto vexoBroker = std::make_unique<CountingVexoBroker>(notes, "vexo broker");
  auto broker = std::make_unique<CountingBroker>(notes, "component broker");
  out.vexoBroker = vexoBroker.get();
  out.broker = broker.get();
  out.brokers->vexoBroker = std::move(vexoBroker);
  out.brokers->vexoprinterbillingcounterBroker = std::move(broker);
  return out;
}

// A stub of some other interface.
class OtherStub : public corekit::wirex::IStub {
 public:
  explicit OtherStub(int id) : id_(id) {}
  int GetId() override { return id_; }
  void* GetObjectPointer() override { return this; }
  std::shared_ptr<corekit::wirex::ByteStream> Receive(std::shared_ptr<corekit::wirex::ByteStream>,
                                                      std::shared_ptr<corekit::wirex::ConnectionHandler>) override {
    return nullptr;
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool QueryFlag(std::int32_t) override { return false; }

 private:
  int id_;
};

// A stub in a fake connection's table holds that connection, so the two keep
// each other alive; this guard breaks the cycle when it goes out of scope, as
// the runtime does when a connection closes.
class DropStubsAtEnd {
 public:
  explicit DropStubsAtEnd(std::shared_ptr<RecordingConnection> connection) : connection_(std::move(connection)) {}
  ~DropStubsAtEnd() { connection_->DropStubs(); }
  DropStubsAtEnd(const DropStubsAtEnd&) = delete;
  DropStubsAtEnd& operator=(const DropStubsAtEnd&) = delete;

 private:
  std::shared_ptr<RecordingConnection> connection_;
};

// A stream holding `bytes`, positioned at its start.
inline std::shared_ptr<corekit::wirex::ByteStream> StreamOf(const std::vector<std::uint8_t>& bytes) {
  auto s = std::make_shared<corekit::wirex::ByteStream>(bytes.size());
  if (!bytes.empty()) s->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return s;
}

// The 4 little-endian bytes of a 32-bit integer.
inline std::vector<std::uint8_t> Le32(std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
}

inline std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A text in the runtime's text form: 4-byte little-endian length, then bytes.
inline std::vector<std::uint8_t> TextBytes(const std::string& text) {
  // Sized once and filled in place: an insert that may grow the vector trips
  // false -Warray-bounds (-O2) and -Wstringop-overflow (-O3) of g++ 12.
  const auto length = Le32(static_cast<std::int32_t>(text.size()));
  std::vector<std::uint8_t> out(length.size() + text.size());
  std::copy(length.begin(), length.end(), out.begin());
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(length.size()));
  return out;
}

}  // namespace brix::testing
