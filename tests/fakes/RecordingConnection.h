#pragma once
// Test-only stand-in for a runtime connection end. It records every call in
// order and can be scripted: Send can return a canned reply, an empty reply or
// raise. Its stub and proxy tables behave like the runtime's (new stubs get
// ids from nextStubId, existing stubs are raised by one, proxies are not
// owned), so real marshallers, stubs and proxies can run against it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/IStub.h"

namespace brix::testing {

struct Call {
  std::string op;                   // "Allocate", "Send", "Free", "GetModuleId", ...
  int size = 0;                     // Allocate: the size asked for
  std::vector<std::uint8_t> bytes;  // Send: the request content; Free: the stream content
  bool empty = false;               // Free: the stream reference was empty
  const void* stream = nullptr;     // Allocate: the new stream; Send/Free: the stream passed
  const void* pointer = nullptr;    // GetOrCreateStub: the object; DecreaseStubReferenceCount: the stub
  int id = 0;                       // object id, or the count of DecreaseStubReferenceCount
  std::string text;                 // module name or interface name
  // Free: content size of the most recently allocated stream at that moment.
  std::size_t lastAllocatedSize = 0;
};

class RecordingConnection : public corekit::wirex::ConnectionHandler,
                            public std::enable_shared_from_this<RecordingConnection> {
 public:
  using Stream = std::shared_ptr<corekit::wirex::ByteStream>;

  explicit RecordingConnection(bool isServer = false);
  ~RecordingConnection() override;

  static std::shared_ptr<RecordingConnection> Make(bool isServer = false) {
    return std::make_shared<RecordingConnection>(isServer);
  }

  // ---- script ----
  // Returns the reply of Send; may raise. Default: an empty reply stream
  // (size 0), as a release's reply.
  std::function<Stream(const Stream& request)> onSend;
  // Called at the start of RemoveProxy (may raise).
  std::function<void(int)> onRemoveProxy;
  // Modules by name; default: vexoprinterbillingcounter 0, vexo 1, unitlink 2.
  std::map<std::string, std::uint8_t> modules;
  // DecreaseStubReferenceCount calls the stub's DecreaseReferenceCount and
  // drops a stub that reaches 0 or less (as the runtime does) when true.
  bool forwardDecrease = true;
  int nextStubId = 1;

  // A reply stream holding exactly `bytes`, positioned at its start.
  static Stream Reply(const std::vector<std::uint8_t>& bytes);

  // ---- inspection ----
  std::vector<Call> Calls() const;
  std::vector<std::string> Ops() const;  // just the op names, in order
  std::vector<Call> CallsOf(const std::string& op) const;
  void ClearCalls();
  // Stubs held in the table, and the count of live proxies in the table.
  std::size_t StubCount() const;
  std::size_t LiveProxyCount() const;
  // Puts a stub into the table under its GetId (as if the runtime had made it).
  void AddStub(std::shared_ptr<corekit::wirex::IStub> stub, void* object, const std::string& interfaceName);
  // Empties the stub table, as the runtime does when a connection closes.
  // Stubs hold their connection, so a test that leaves stubs in the table
  // breaks that cycle here.
  void DropStubs();

  // ---- ConnectionHandler ----
  Stream Allocate(int size) override;
  Stream Send(Stream request, bool waitForReply) override;
  void Free(Stream stream) override;
  std::uint8_t GetModuleId(const std::string& moduleName) override;
  bool IsServer() const override;
  std::shared_ptr<corekit::wirex::IStub> GetOrCreateStub(void* object, const std::string& interfaceName,
                                                         corekit::wirex::StubFactory factory) override;
  std::shared_ptr<corekit::wirex::IStub> GetStub(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<corekit::wirex::IStub> stub, int count,
                                  const std::string& interfaceName) override;
  std::shared_ptr<corekit::wirex::IProxy> GetOrCreateProxy(int objectId, corekit::wirex::ProxyFactory factory) override;
  void RemoveProxy(int objectId) override;

 private:
  void Record(Call call) const;

  bool isServer_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  std::weak_ptr<corekit::wirex::ByteStream> lastAllocated_;
  std::map<int, std::shared_ptr<corekit::wirex::IStub>> stubs_;
  std::map<std::pair<void*, std::string>, int> stubIds_;
  std::map<int, std::weak_ptr<corekit::wirex::IProxy>> proxies_;
};

// Content bytes of a stream from its start, ignoring the read position.
std::vector<std::uint8_t> Bytes(const corekit::wirex::ByteStream& stream);

}  // namespace brix::testing
