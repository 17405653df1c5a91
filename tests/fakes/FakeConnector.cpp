#include "FakeConnector.h"

#include <mutex>
#include <utility>

#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/Connector.h"

namespace brix::testing::fake_connector {
namespace {

struct State {
  std::mutex mutex;
  std::vector<ConnectorCall> calls;
  std::vector<corekit::wirex::StubFactory> factories;
  std::function<std::shared_ptr<corekit::wirex::ConnectionHandler>(const ConnectorCall&)> onConnect;
  std::function<void(const ConnectorCall&)> onRegister;
  std::function<void()> onUnregister;
};

State& Shared() {
  static State state;
  return state;
}

void Record(const ConnectorCall& call) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().calls.push_back(call);
}

}  // namespace

std::vector<ConnectorCall> Calls() {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  return Shared().calls;
}

std::vector<std::string> Ops() {
  std::vector<std::string> out;
  for (const auto& c : Calls()) out.push_back(c.op);
  return out;
}

std::vector<corekit::wirex::StubFactory> Factories() {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  return Shared().factories;
}

void OnConnect(std::function<std::shared_ptr<corekit::wirex::ConnectionHandler>(const ConnectorCall&)> script) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().onConnect = std::move(script);
}

void OnRegister(std::function<void(const ConnectorCall&)> script) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().onRegister = std::move(script);
}

void OnUnregister(std::function<void()> script) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().onUnregister = std::move(script);
}

void Reset() {
  // Released outside the lock: factories hold aggregates whose brokers run
  // destructors.
  State dropped;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    dropped.calls.swap(Shared().calls);
    dropped.factories.swap(Shared().factories);
    dropped.onConnect.swap(Shared().onConnect);
    dropped.onRegister.swap(Shared().onRegister);
    dropped.onUnregister.swap(Shared().onUnregister);
  }
}

}  // namespace brix::testing::fake_connector

namespace brix::corekit::wirex {

namespace fake = brix::testing::fake_connector;

Connector::Connector() = default;
Connector::~Connector() = default;

void Connector::LogCall(const ConnectionHandler&, int, const ByteStream&) {}
std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
  return nullptr;
}
void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}
void Connector::ClientConnected(std::shared_ptr<Ipc::DataConnection>) {}
void Connector::Disconnected() {}

void Connector::SetProtocolChecksum(const std::string& checksum) {
  fake::ConnectorCall c;
  c.op = "SetProtocolChecksum";
  c.connector = this;
  c.text = checksum;
  fake::Record(c);
}

void Connector::RegisterServerImpl(const std::string& serviceName, bool exclusive, const std::string& objectName,
                                   void* object, StubFactory factory, std::vector<std::string> modules) {
  fake::ConnectorCall c;
  c.op = "RegisterServerImpl";
  c.connector = this;
  c.serviceName = serviceName;
  c.flag = exclusive;
  c.objectName = objectName;
  c.object = object;
  c.modules = std::move(modules);
  std::function<void(const fake::ConnectorCall&)> script;
  {
    std::lock_guard<std::mutex> lock(fake::Shared().mutex);
    fake::Shared().calls.push_back(c);
    fake::Shared().factories.push_back(std::move(factory));
    script = fake::Shared().onRegister;
  }
  if (script) script(c);
}

void Connector::UnregisterServerImpl() {
  fake::ConnectorCall c;
  c.op = "UnregisterServerImpl";
  c.connector = this;
  std::function<void()> script;
  {
    std::lock_guard<std::mutex> lock(fake::Shared().mutex);
    fake::Shared().calls.push_back(c);
    script = fake::Shared().onUnregister;
  }
  if (script) script();
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& serviceName, const std::string& location,
                                                          std::vector<std::string> modules) {
  fake::ConnectorCall c;
  c.op = "ConnectImpl";
  c.connector = this;
  c.serviceName = serviceName;
  c.text = location;
  c.modules = std::move(modules);
  std::function<std::shared_ptr<ConnectionHandler>(const fake::ConnectorCall&)> script;
  {
    std::lock_guard<std::mutex> lock(fake::Shared().mutex);
    fake::Shared().calls.push_back(c);
    script = fake::Shared().onConnect;
  }
  if (!script) throw ConnectError("fake connector: no server publishes " + serviceName);
  return script(c);
}

}  // namespace brix::corekit::wirex
