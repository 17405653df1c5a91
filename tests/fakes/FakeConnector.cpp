/*
 * Stands in for the runtime's connector operations so that tests can watch and script what
 * connectors do. Each operation fills in a ConnectorCall, appends it to one process-wide State
 * under its mutex, and, where a script applies, copies that script and runs it after the lock is
 * released. The inspection functions return copies of that state, and Installed swaps the
 * operations in and out with a Reset at both ends.
 */
#include "FakeConnector.h"

#include <mutex>
#include <utility>

#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/ConnectorOperations.h"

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

// A function-local static is built on first use, so the state is ready even if another source's
// static initialiser gets here first.
State& Shared() {
  static State state;
  return state;
}

void Record(const ConnectorCall& call) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().calls.push_back(call);
}

// Records `call` (and keeps `factory`, if given) and returns a copy of the
// script in `script`, all under one lock, so that the call, its factory and
// the script it ran are of one moment; the caller runs the script unlocked.
template <class Script>
Script RecordAndScript(const ConnectorCall& call, Script State::*script,
                       corekit::wirex::StubFactory* factory = nullptr) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().calls.push_back(call);
  // This moves from the caller's own parameter, so the factory is reachable afterwards only
  // through the kept list.
  if (factory != nullptr) Shared().factories.push_back(std::move(*factory));
  return Shared().*script;
}

}  // namespace

std::vector<ConnectorCall> Calls() {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  return Shared().calls;
}

// Takes no lock itself: Calls() locks the mutex, which is not recursive, and the loop then runs
// over the returned copy.
std::vector<std::string> Ops() {
  std::vector<std::string> out;
  for (const auto& c : Calls()) out.push_back(c.op);
  return out;
}

std::vector<corekit::wirex::StubFactory> Factories() {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  return Shared().factories;
}

// Replaces the earlier script, and an empty function brings back the default ConnectError. A
// ConnectImpl already under way finishes with the copy it took.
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
    // Swapping with empty members clears the shared state and hands the old contents to `dropped`,
    // which is destroyed on return, after this inner lock has gone. A destructor that called back
    // into the fake under the lock would deadlock.
    std::lock_guard<std::mutex> lock(Shared().mutex);
    dropped.calls.swap(Shared().calls);
    dropped.factories.swap(Shared().factories);
    dropped.onConnect.swap(Shared().onConnect);
    dropped.onRegister.swap(Shared().onRegister);
    dropped.onUnregister.swap(Shared().onUnregister);
  }
}

namespace {

class FakeOperations : public corekit::wirex::ConnectorOperations {
 public:
  void SetProtocolChecksum(corekit::wirex::Connector& connector, const std::string& checksum) override {
    ConnectorCall c;
    c.op = "SetProtocolChecksum";
    // Kept as an identity to compare, not as ownership; the record can outlive the connector.
    c.connector = &connector;
    c.text = checksum;
    Record(c);
  }

  void RegisterServerImpl(corekit::wirex::Connector& connector, const std::string& serviceName, bool exclusive,
                          const std::string& objectName, void* object, corekit::wirex::StubFactory factory,
                          std::vector<std::string> modules) override {
    ConnectorCall c;
    c.op = "RegisterServerImpl";
    c.connector = &connector;
    c.serviceName = serviceName;
    c.flag = exclusive;
    c.objectName = objectName;
    c.object = object;
    c.modules = std::move(modules);
    // The call and its factory are already stored when the script runs, so a script that raises
    // still leaves both visible to the test. The script itself sees only the call, not the
    // factory.
    const auto script = RecordAndScript(c, &State::onRegister, &factory);
    if (script) script(c);
  }

  void UnregisterServerImpl(corekit::wirex::Connector& connector) override {
    ConnectorCall c;
    c.op = "UnregisterServerImpl";
    c.connector = &connector;
    const auto script = RecordAndScript(c, &State::onUnregister);
    if (script) script();
  }

  std::shared_ptr<corekit::wirex::ConnectionHandler> ConnectImpl(corekit::wirex::Connector& connector,
                                                                 const std::string& serviceName,
                                                                 const std::string& location,
                                                                 std::vector<std::string> modules) override {
    ConnectorCall c;
    c.op = "ConnectImpl";
    c.connector = &connector;
    c.serviceName = serviceName;
    c.text = location;
    c.modules = std::move(modules);
    const auto script = RecordAndScript(c, &State::onConnect);
    // With no script the failed attempt is still in the record. A script that returns null is
    // different: the null goes to the caller as the result.
    if (!script) throw corekit::wirex::ConnectError("fake connector: no server publishes " + serviceName);
    return script(c);
  }
};

}  // namespace

// The Reset comes first so that calls or scripts left from earlier use do not show up in this
// test.
Installed::Installed() {
  Reset();
  corekit::wirex::SetConnectorOperations(std::make_shared<FakeOperations>());
}

// The fake is taken out before the Reset, so connector calls that start during the cleanup, such
// as from destructors of dropped factories, do not leave new entries behind.
Installed::~Installed() {
  corekit::wirex::SetConnectorOperations(nullptr);
  Reset();
}

}  // namespace brix::testing::fake_connector

