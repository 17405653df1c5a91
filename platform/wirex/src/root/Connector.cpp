#include "brix/corekit/wirex/Connector.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/ConnectorOperations.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "brix/corekit/wirex/PublishError.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ScopedCallDeadline.h"
#include "client/InProcessChannel.h"
#include "client/LaneChannel.h"
#include "client/SocketChannel.h"
#include "core/ConnectTimeout.h"
#include "core/Connection.h"
#include "core/RuntimeOptions.h"
#include "core/ServerNotTrusted.h"
#include "host/ServiceHost.h"
#include "kovo/qel/qel.h"
#include "transport/LocalTransport.h"
#include "wire/Frame.h"

namespace brix::corekit::wirex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kScopeSource[] = "the thread's ScopedCallDeadline";

// A connect's bound: `timeoutMs` from `now`, or the calling thread's
// ScopedCallDeadline when that ends first (named then by the scope's own
// length and source, kScopeSource itself, which the caller compares with).
SocketChannel::ConnectBound BoundOfConnect(int timeoutMs, Clock::time_point now) {
  SocketChannel::ConnectBound bound{now + std::chrono::milliseconds(timeoutMs), timeoutMs};
  const ScopedCallDeadline* scope = ScopedCallDeadline::Current();
  if (scope != nullptr && scope->Deadline() < bound.deadline) {
    bound.deadline = scope->Deadline();
    bound.timeoutMs = scope->BoundMs();
    bound.source = kScopeSource;
  }
  return bound;
}

// Whole milliseconds from `now` to `deadline`, rounded up: the transport's
// connect takes a length, not a point in time. At least 1.
int MsUntil(Clock::time_point deadline, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left < 1 ? 1 : static_cast<int>(left);
}

// A scope that passed before the connect began: nothing is tried. `what`
// gives the error's start, made only then.
template <typename What>
void RefuseIfScopePassed(const What& what) {
  const ScopedCallDeadline* scope = ScopedCallDeadline::Current();
  if (scope != nullptr && Clock::now() >= scope->Deadline()) {
    throw ConnectError(what() + ": " + kScopeSource + " of " + std::to_string(scope->BoundMs()) +
                       " ms passed before the connect began");
  }
}

// The lane key of one client connection: made at the connect, and given to
// the server over the first data connection, ahead of the first call after
// the server offered lanes, by the caller that holds that connection alone. Unguessable, and never written
// anywhere but to the server: a lane must also come from this process, which
// the server checks.
std::string MakeLaneKey() {
  std::random_device random;
  std::string key;
  while (key.size() < kLaneKeyBytes) {
    const std::uint32_t word = random();
    key.append(reinterpret_cast<const char*>(&word), sizeof word);
  }
  key.resize(kLaneKeyBytes);
  return key;
}

// Opens the lanes of one client connection, once `key` was given: each lane
// is a fresh data connection, checked as Connect checks the first, that
// joins under the key within WIREX_CONNECT_TIMEOUT_MS, or within
// WIREX_CALL_TIMEOUT_MS when that is shorter, or before the opening
// thread's ScopedCallDeadline when that ends first: a caller opens the lane
// for its own call, which a stuck server must not hold past the call's bound.
// Any number of threads at once: it only reads what it captured.
LaneChannel::OpenLane LaneOpener(std::shared_ptr<const std::string> key, std::string path,
                                 std::vector<std::string> modules, SocketChannel::Limits limits, std::string what,
                                 int timeoutMs) {
  const int boundMs = limits.callTimeoutMs > 0 ? std::min(timeoutMs, limits.callTimeoutMs) : timeoutMs;
  return [=]() -> std::unique_ptr<Channel> {
    RefuseIfScopePassed([&] { return what; });
    const auto now = Clock::now();
    const SocketChannel::ConnectBound bound = BoundOfConnect(boundMs, now);
    std::shared_ptr<LocalDataConnection> dataConnection = LocalTransport::Connect(path, MsUntil(bound.deadline, now));
    dataConnection->SetDeadline(bound.deadline);
    auto lane = SocketChannel::OpenLane(dataConnection, *key, modules, limits, what, bound);
    dataConnection->ClearDeadline();
    return lane;
  };
}

}  // namespace

// The host may outlive the connector while a served connection finishes a
// call; it reaches the connector only through weak references, and only
// until the connector's destructor has withdrawn. Settings are read when
// registering or connecting, never at construction (connectors are made
// during static initialisation, before a program may set its environment).
struct Connector::State {
  std::mutex mutex;
  std::string checksum;
  std::shared_ptr<ServiceHost> host = std::make_shared<ServiceHost>();
};

Connector::Connector() : state_(std::make_shared<State>()) {}

Connector::~Connector() { state_->host->Withdraw(); }

void Connector::SetProtocolChecksum(const std::string& checksum) {
  if (auto seam = InstalledConnectorOperations()) return seam->SetProtocolChecksum(*this, checksum);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->checksum = checksum;
}

void Connector::RegisterServerImpl(const std::string& serviceName, bool exclusive, const std::string& objectName,
                                   void* object, StubFactory factory, std::vector<std::string> modules) {
  if (auto seam = InstalledConnectorOperations()) {
    return seam->RegisterServerImpl(*this, serviceName, exclusive, objectName, object, std::move(factory),
                                    std::move(modules));
  }
  if (serviceName.empty()) throw std::invalid_argument("RegisterServerImpl: empty service name");
  if (!factory) throw std::invalid_argument("RegisterServerImpl: empty stub factory for service " + serviceName);
  std::weak_ptr<Connector> self = weak_from_this();
  if (self.expired()) {
    throw std::logic_error("RegisterServerImpl: a connector must be owned by a shared reference (service " +
                           serviceName + ")");
  }
  const RuntimeOptions options = CurrentRuntimeOptions();
  ServiceHost::Publication publication;
  publication.service = serviceName;
  publication.objectName = objectName;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    publication.checksum = state_->checksum;
  }
  publication.object = object;
  publication.factory = std::move(factory);
  publication.modules = std::move(modules);
  publication.maxStubs = options.settings.maxStubsPerConnection;
  publication.maxFrameBytes = options.settings.maxFrameBytes;
  publication.maxConnections = options.settings.maxConnections;
  // One frame of the largest size can always be on its way.
  publication.maxPendingBytes =
      std::max(options.settings.maxPendingBytes, options.settings.maxFrameBytes + kFrameHeaderSize);
  publication.serverThreads = options.settings.serverThreads;
  publication.maxServerThreads = options.settings.maxServerThreads;
  publication.peerTimeoutMs = options.settings.connectTimeoutMs;
  if (!options.settings.inprocessOnly) {
    publication.endpoint = LocalTransport::Endpoint(serviceName, options.settings.runtimeDir);
  }
  const bool inprocessOnly = options.settings.inprocessOnly;
  try {
    state_->host->Publish(std::move(publication), std::weak_ptr<IReceiver>(self));
  } catch (const Error&) {
    throw;
  } catch (const std::runtime_error& e) {
    // The transports and the host say why in their own words; the caller
    // catches one type for every publication that failed.
    throw PublishError(e.what());
  }
  if (inprocessOnly) Settings::WarnInprocessPublication(serviceName);
}

void Connector::UnregisterServerImpl() {
  if (auto seam = InstalledConnectorOperations()) return seam->UnregisterServerImpl(*this);
  state_->host->Withdraw();
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& serviceName, const std::string& location,
                                                          std::vector<std::string> modules) {
  if (auto seam = InstalledConnectorOperations())
    return seam->ConnectImpl(*this, serviceName, location, std::move(modules));
  const RuntimeOptions options = CurrentRuntimeOptions();
  if (auto host = options.socketOnly ? nullptr : ServiceHost::Find(serviceName)) {
    // In this process a connect waits for nothing: a scope bounds it only
    // by being over already (its handshake is then refused the same way).
    RefuseIfScopePassed([&] { return "cannot connect to service \"" + serviceName + "\" in this process"; });
    std::shared_ptr<Connection> serverEnd;
    try {
      serverEnd = host->OpenServerEnd(modules);
    } catch (const ConnectError& e) {
      throw ConnectError("cannot connect to service \"" + serviceName + "\" in this process: " + e.what());
    }
    return Connection::MakeClientEnd(std::move(modules), std::make_unique<InProcessChannel>(std::move(serverEnd)));
  }

  std::string path;
  try {
    path = LocalTransport::Endpoint(serviceName, location.empty() ? options.settings.runtimeDir : location);
  } catch (const std::invalid_argument& e) {
    throw ConnectError("cannot connect to service \"" + serviceName + "\": " + e.what());
  }
  const std::string what = "cannot connect to service \"" + serviceName + "\" at " + path;
  // One bound for the whole of Connect: the socket connect, the hello and the
  // calls made before the first reply (the component's handshake). A server
  // process that is stopped or stuck must not hold the caller for ever. A
  // thread's scope that ends first is the bound instead, and named so.
  RefuseIfScopePassed([&] { return what; });
  const int timeoutMs = options.settings.connectTimeoutMs;
  const auto now = Clock::now();
  const SocketChannel::ConnectBound bound = BoundOfConnect(timeoutMs, now);
  const auto deadline = bound.deadline;
  std::string notAnswered = what + ": the server did not answer within " + std::to_string(bound.timeoutMs) + " ms";
  if (bound.source == kScopeSource) notAnswered += std::string(" (") + kScopeSource + ")";
  std::shared_ptr<LocalDataConnection> dataConnection;
  try {
    dataConnection = LocalTransport::Connect(path, MsUntil(deadline, now));
  } catch (const ConnectTimeout&) {
    throw ConnectError(notAnswered);
  } catch (const ServerNotTrusted& e) {
    // Something answers there, but not a server this process may talk to.
    throw ConnectError("cannot connect to service \"" + serviceName + "\": " + e.what());
  } catch (const ConnectError& e) {
    throw ConnectError("no server publishes service \"" + serviceName + "\" in this process, nor on its socket: " + e.what());
  }
  const SocketChannel::Limits limits{options.settings.maxFrameBytes, options.settings.callTimeoutMs};
  dataConnection->SetDeadline(deadline);
  std::unique_ptr<SocketChannel> channel;
  try {
    channel = SocketChannel::Open(dataConnection, modules, limits, what, bound);
  } catch (const ConnectError&) {
    if (dataConnection->TimedOut()) throw ConnectError(notAnswered);
    throw;
  }
  // The channel keeps the bound for the first calls; the data connection's own
  // goes, as later calls wait as long as their implementation takes (or up to
  // WIREX_CALL_TIMEOUT_MS).
  dataConnection->ClearDeadline();
  SocketChannel* const first = channel.get();
  // What the server offers is known only once the first call (the
  // component's handshake) has read the hello's answer, so lanes are made
  // ready by a later call: the key goes ahead of the first call's request
  // after the answer offered lanes, and never to a server that offered none
  // (to a server that knows none, a lane key is a fault that would cost the
  // connection). Without lanes the callers take turns on the one data
  // connection.
  LaneChannel::OpenLane opener;
  LaneChannel::KeyedCall keyed;
  if (options.settings.maxLanes > 1) {
    auto key = std::make_shared<const std::string>(MakeLaneKey());
    opener = LaneOpener(key, path, modules, limits, what, timeoutMs);
    keyed = [first, key](const std::shared_ptr<ByteStream>& request, const std::function<void(bool)>& ready) {
      return first->CallWithKey(request, *key, ready);
    };
  }
  const LaneChannel::Bounds bounds{options.settings.maxCallsInFlight, options.settings.maxLanes,
                                   options.settings.callTimeoutMs};
  return Connection::MakeClientEnd(
      modules, std::make_unique<LaneChannel>(std::move(channel), std::move(opener), bounds, std::move(keyed)));
}

void Connector::LogCall(const ConnectionHandler& connection, int objectId, const ByteStream& request) {
  if (!internal::CallLoggingOn()) return;
  const std::string text = std::string(connection.IsServer() ? "server" : "client") + " end: call to object " +
                           std::to_string(objectId) + ", " + std::to_string(request.Size()) + " bytes";
  qel_trc_log(__FILE__, __LINE__, WIREX_FUNCTION, "WIREX", qel_trc_msg(text.c_str()));
}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream> request,
                                               std::shared_ptr<ConnectionHandler> connection) {
  if (!request || !connection) throw std::invalid_argument("Connector::Receive: empty request or connection");
  int objectId = 0;
  return Connection::ToStub(request, std::move(connection), objectId, this);
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler> connection) { state_->host->Forget(connection.get()); }

void Connector::ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) {
  state_->host->ClientConnected(std::move(connection));
}

void Connector::Disconnected() {}

}  // namespace brix::corekit::wirex
