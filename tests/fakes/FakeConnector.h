#pragma once
// Test-only stand-in for what the runtime's Connector does
// (brix::corekit::wirex::Connector), installed through the runtime's seam
// (ConnectorOperations.h), so the calls that a derived connector makes on its
// base can be observed: each call is recorded with its arguments, in order,
// stub factories are kept so that the test can call them, and ConnectImpl and
// RegisterServerImpl can be scripted. While installed, every Connector of the
// process, the library's own included, calls it instead of the runtime.
// All functions are thread-safe; scripts run without the fake's lock held.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brix/corekit/wirex/ConnectionHandler.h"

namespace brix::testing::fake_connector {

struct ConnectorCall {
  // "SetProtocolChecksum", "RegisterServerImpl", "UnregisterServerImpl" or "ConnectImpl".
  std::string op;
  const void* connector = nullptr;  // the Connector the call was made on
  std::string serviceName;          // RegisterServerImpl, ConnectImpl
  bool flag = false;                // RegisterServerImpl
  std::string objectName;           // RegisterServerImpl
  void* object = nullptr;           // RegisterServerImpl
  std::string text;                 // SetProtocolChecksum: the checksum; ConnectImpl: the location
  std::vector<std::string> modules; // RegisterServerImpl, ConnectImpl
};

std::vector<ConnectorCall> Calls();
std::vector<std::string> Ops();
// The stub factories handed to RegisterServerImpl, in the order of the calls.
std::vector<corekit::wirex::StubFactory> Factories();

// What ConnectImpl returns (or raises); default: raises ConnectError.
void OnConnect(std::function<std::shared_ptr<corekit::wirex::ConnectionHandler>(const ConnectorCall&)> script);
// Runs inside RegisterServerImpl, after the call is recorded and its factory
// kept (may raise).
void OnRegister(std::function<void(const ConnectorCall&)> script);
// Runs inside UnregisterServerImpl, after the call is recorded (may raise).
void OnUnregister(std::function<void()> script);

// Forgets the calls, the kept factories and the scripts.
void Reset();

// Puts the fake in the runtime's place for every Connector of the process
// while it lives, and the runtime back (after a Reset) when it goes.
class Installed {
 public:
  Installed();
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

}  // namespace brix::testing::fake_connector
