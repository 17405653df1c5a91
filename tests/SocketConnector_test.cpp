// A registered connector serving calls over its real endpoint (a Unix socket,
// a named pipe on Windows), called by a connection that ConnectImpl opened on
// that endpoint in this same process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BusyEndpoint.h"
#include "ChildProcess.h"
#include "ProcessProbe.h"
#include "RuntimeTestObjects.h"
#include "UnboundedPeerEntries.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/Connector.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "brix/corekit/wirex/ScopedCallDeadline.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "core/RuntimeOptions.h"
#include "kovo/qel/CaptureSink.h"
#include "reliability/PeerServer.h"
#include "reliability/Watchdog.h"
#include "TransportEndpoint.h"
#include "wire/Frame.h"

namespace {

namespace wirex = brix::corekit::wirex;
using wirex::ConnectError;
using wirex::Frame;
using wirex::FrameKind;
using wirex::GetRuntimeStats;
using wirex::RemoteCallError;
using wirex::RuntimeStats;
using wirex::StubFactory;
using vpbc_test::TransportEndpoint;
using Link = TransportEndpoint::Link;
using ::testing::HasSubstr;
using namespace wirex_test;

constexpr std::chrono::seconds kPatience{30};
const std::vector<std::string> kModules = {"alpha", "beta", "gamma"};

// Counts closed server ends, so a test can wait for the far side of a
// socket to finish closing.
class TestConnector : public wirex::Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
  using Connector::SetProtocolChecksum;
  using Connector::UnregisterServerImpl;

  void Disconnected(std::shared_ptr<ConnectionHandler> connection) override {
    Connector::Disconnected(std::move(connection));
    std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
    changed_.notify_all();
  }
  bool AwaitClosed(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return closed_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int closed_ = 0;
};

// A gate that calls wait at, opened by the test.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [&] { return open_; });
  }
  bool AwaitEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

std::vector<std::uint8_t> Header(std::uint32_t length, std::uint8_t kind, std::uint32_t callId) {
  return {static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
          kind,                                    static_cast<std::uint8_t>(callId),
          0,                                       0,
          0};
}

std::vector<std::uint8_t> HelloFrame() {
  ByteStream body;
  Frame::EncodeHello(body, kModules);
  auto bytes = Header(static_cast<std::uint32_t>(body.Size() + 5), 1, 0);
  bytes.insert(bytes.end(), body.Data(), body.Data() + body.Size());
  return bytes;
}

// Reads until the server ends the link; false if it never does.
bool ServerHangsUp(wirex::LocalDataConnection& link) {
  std::uint8_t byte = 0;
  for (int i = 0; i < (1 << 20); ++i) {
    if (!link.ReadExact(&byte, 1)) return true;
  }
  return false;
}

class SocketConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = GetRuntimeStats();
    folder_ = vpbc_test::MakeTemporaryFolder("wirex-socket-test");
    wirex::RuntimeOptions options;
    options.settings = wirex::Settings::Get();
    options.settings.runtimeDir = folder_;
    options.settings.inprocessOnly = false;
    options.socketOnly = true;
    wirex::OverrideRuntimeOptions(&options);
    service_ = std::string("SOCK_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = TransportEndpoint::Of(service_, folder_);
  }
  void TearDown() override {
    for (auto& c : connectors_) c->UnregisterServerImpl();
    connectors_.clear();
    wirex::OverrideRuntimeOptions(nullptr);
    vpbc_test::RemoveFolder(folder_);
    const RuntimeStats after = GetRuntimeStats();
    EXPECT_EQ(after.serverConnections, before_.serverConnections);
    EXPECT_EQ(after.clientConnections, before_.clientConnections);
    EXPECT_EQ(after.stubs, before_.stubs);
    EXPECT_EQ(after.proxies, before_.proxies);
  }

  std::shared_ptr<TestConnector> NewConnector() {
    connectors_.push_back(std::make_shared<TestConnector>());
    return connectors_.back();
  }
  std::shared_ptr<TestConnector> Serve(StubFactory factory) {
    auto server = NewConnector();
    server->SetProtocolChecksum("00112233445566778899AABBCCDDEEFF");
    server->RegisterServerImpl(service_, false, "Thing", &object_, std::move(factory), kModules);
    return server;
  }
  std::shared_ptr<ConnectionHandler> Connect(std::vector<std::string> modules = kModules) {
    return NewConnector()->ConnectImpl(service_, "", std::move(modules));
  }
  // A connect as the component makes it: the runtime's, then the first call
  // (its handshake), which reads the answer to the hello ahead of its own.
  std::shared_ptr<ConnectionHandler> ConnectAndCall() {
    auto client = Connect();
    client->Send(Request(0, {1}), true);
    return client;
  }

  RuntimeStats before_;
  std::string folder_;
  std::string service_;
  std::string path_;
  std::vector<std::shared_ptr<TestConnector>> connectors_;
  int object_ = 0;
};

TEST_F(SocketConnectorTest, CallsTravelOverTheSocketAndTheServerNumbersModulesAsTheClient) {
  StubMaker maker;
  std::size_t seenAt = 0;
  bool onServerEnd = false;
  std::vector<int> serverIds;
  Serve(maker.Factory([&](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection) {
    seenAt = request->ReadPosition();
    onServerEnd = connection->IsServer() && connection == self.Connection();
    for (const char* name : {"gamma", "alpha"}) serverIds.push_back(connection->GetModuleId(name));
    return Echo(self, request, connection);
  }));
#ifndef _WIN32
  ASSERT_TRUE(std::filesystem::exists(path_));  // a pipe's name is no file
#endif

  auto client = Connect({"gamma", "alpha"});
  EXPECT_FALSE(client->IsServer());
  auto reply = client->Send(Request(0, {1, 2, 3}), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{'R', 1, 2, 3}));
  EXPECT_EQ(reply->ReadPosition(), 0u);
  EXPECT_EQ(seenAt, 4u);
  EXPECT_TRUE(onServerEnd);
  EXPECT_EQ(serverIds, (std::vector<int>{0, 1})) << "numbered by the client's list, not the registration's";
  auto made = maker.Snapshot();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].id, 0);
  EXPECT_EQ(made[0].object, &object_);
}

TEST_F(SocketConnectorTest, FailedCallsRaiseRemoteCallErrorAndTheConnectionStaysUsable) {
  StubMaker maker;
  Serve(maker.Factory([](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection) -> Stream {
    const std::uint8_t what = request->Remaining() > 0 ? *request->Read(1) : 0;
    if (what == 1) return nullptr;
    if (what == 2) throw std::runtime_error("implementation said boom");
    if (what == 3) request->Read(4);
    return Echo(self, request, connection);
  }));
  auto client = Connect();
  const struct {
    const char* name;
    Stream request;
    std::string text;
  } rows[] = {
      {"unknown object id", Request(7), "id 7"},
      {"not handled", Request(0, {1}), "not handled"},
      {"stub raised", Request(0, {2}), "implementation said boom"},
      {"stub read past the end", Request(0, {3}), "ByteStream::Read"},
      {"request shorter than an id", Bytes({0, 0}), "ByteStream::Read"},
      {"empty request", Bytes({}), "ByteStream::Read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      client->Send(row.request, true);
      ADD_FAILURE() << "no RemoteCallError";
    } catch (const RemoteCallError& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.text));
    }
    auto reply = client->Send(Request(0, {9, 8}), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{'R', 8}));
  }
}

TEST_F(SocketConnectorTest, ThreadsSharingOneConnectionEachGetTheirOwnReplies) {
  StubMaker maker;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  Serve(maker.Factory([&](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection) {
    const int now = inside.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    auto reply = Echo(self, request, connection);
    inside.fetch_sub(1);
    return reply;
  }));
  auto client = Connect();
  constexpr int kThreads = 8;
  constexpr int kCalls = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
        auto reply = client->Send(Request(0, payload), true);
        if (!reply || Content(*reply) != std::vector<std::uint8_t>{'R', payload[0], payload[1]}) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Calls of one connection may now overlap in the stub; they need not.
  EXPECT_GE(most.load(), 1);
}

TEST_F(SocketConnectorTest, ServerLossFailsEveryWaitingCallAndLaterCalls) {
  StubMaker maker;
  Gate gate;
  auto server = Serve(maker.Factory([&](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection) {
    gate.Enter();
    return Echo(self, request, connection);
  }));
  auto client = Connect();
  std::vector<std::future<Stream>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&client] { return client->Send(Request(0), true); }));
  }
  ASSERT_TRUE(gate.AwaitEntered(1));
  // Withdrawal ends the link at once, then waits for the call in progress.
  auto withdrawal = std::async(std::launch::async, [&server] { server->UnregisterServerImpl(); });
  for (auto& call : calls) EXPECT_EQ(call.get(), nullptr);
  EXPECT_EQ(client->Send(Request(0), true), nullptr);
  gate.Open();
  withdrawal.get();
  EXPECT_TRUE(maker.Snapshot().at(0).stub.expired());
  EXPECT_EQ(GetRuntimeStats().serverConnections, before_.serverConnections);
  try {
    Connect();
    ADD_FAILURE() << "connected to a withdrawn service";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr(service_));
    EXPECT_THAT(e.what(), HasSubstr(path_));
  }
}

TEST_F(SocketConnectorTest, DroppingTheClientDropsTheServerEndsStubs) {
  StubMaker maker;
  int others[2] = {};
  auto server = Serve(maker.Factory([&](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection) {
    for (int& other : others) connection->GetOrCreateStub(&other, "Other", maker.Factory());
    return Echo(self, request, connection);
  }));
  auto client = Connect();
  ASSERT_TRUE(client->Send(Request(0), true));
  EXPECT_EQ(GetRuntimeStats().stubs, before_.stubs + 3);
  EXPECT_EQ(GetRuntimeStats().serverConnections, before_.serverConnections + 1);
  client.reset();
  ASSERT_TRUE(server->AwaitClosed(1));
  for (const auto& made : maker.Snapshot()) EXPECT_TRUE(made.stub.expired());
  EXPECT_EQ(GetRuntimeStats().stubs, before_.stubs);
  EXPECT_EQ(GetRuntimeStats().serverConnections, before_.serverConnections);
}

TEST_F(SocketConnectorTest, BadFramesCloseOnlyTheirOwnConnectionWithOneLogEntry) {
  // Each row's entry is checked: the bound across peers is not this test's.
  vpbc_test::UnboundedPeerEntries unbounded;
  StubMaker maker;
  Serve(maker.Factory(Echo));
  auto good = Connect();
  ASSERT_TRUE(good->Send(Request(0), true));

  auto withHello = [](std::vector<std::uint8_t> after) {
    auto bytes = HelloFrame();
    bytes.insert(bytes.end(), after.begin(), after.end());
    return bytes;
  };
  auto cutShort = Header(100, 1, 0);
  cutShort.resize(cutShort.size() + 10, 0x5A);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool helloFirst;  // the server acknowledges a hello before it hangs up
    bool endsIt;      // the fault is that the bytes end there
    const char* why;  // in the entry: the fault the server saw
  } rows[] = {
      {"oversized", Header(0xFFFFFFF0u, 1, 0), false, false, "a too large frame (length 4294967280"},
      {"length below five", Header(4, 1, 0), false, false, "a malformed frame (length 4"},
      {"unknown kind", Header(5, 0x63, 0), false, false, "kind 99"},
      // A whole frame: the kind alone is the fault, not an end inside it.
      {"request before the hello", Header(5, 3, 1), false, false, "a request frame where the hello belongs"},
      {"hello with too many modules", [] { auto b = Header(9, 1, 0); b.insert(b.end(), {0xE8, 3, 0, 0}); return b; }(),
       false, false, "a malformed hello"},
      {"cut short", cutShort, false, true, "cut short"},
      {"second hello", withHello(HelloFrame()), true, false, "a hello frame where a request belongs"},
      {"reply from the client", withHello(Header(5, 4, 1)), true, false, "a reply frame where a request belongs"},
      {"oversized request", withHello(Header(0x7FFFFFFFu, 3, 1)), true, false, "a too large frame (length 2147483647"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kovo::qel::CaptureSink sink;
    auto raw = TransportEndpoint::Connect(path_);
    ASSERT_TRUE(raw->WriteAll(row.bytes.data(), row.bytes.size()));
    const bool halfClosed = TransportEndpoint::EndWrites(*raw);
    if (row.helloFirst) {
      ByteStream ack;
      wirex::FrameHeader header{};
      ASSERT_EQ(Frame::Read(*raw, 1 << 20, header, ack), wirex::ReadStatus::kOk);
      EXPECT_EQ(header.kind, FrameKind::kHelloAck);
      EXPECT_EQ(std::string(ack.Data(), ack.Data() + ack.Size()), "00112233445566778899AABBCCDDEEFF");
    }
    if (halfClosed || !row.endsIt) {
      EXPECT_TRUE(ServerHangsUp(*raw));
    } else {
      // Without a half-close the end of the bytes is the end of the link.
      raw->Shutdown();
    }
    // The entry may come a moment after the end that the peer sees.
    EXPECT_TRUE(vpbc_reliability::Eventually([&] { return !sink.Logs().empty(); }));
    auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].component, "WIREX");
    EXPECT_EQ(logs[0].severity, 2);
    EXPECT_THAT(logs[0].text, HasSubstr("closing the connection"));
    EXPECT_THAT(logs[0].text, HasSubstr(row.why));
    auto reply = good->Send(Request(0, {4}), true);
    ASSERT_TRUE(reply) << "the other connection is untouched";
    EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{'R', 4}));
  }
}

TEST_F(SocketConnectorTest, PeerThatLeavesBetweenFramesIsClosedQuietly) {
  StubMaker maker;
  auto server = Serve(maker.Factory(Echo));
  kovo::qel::CaptureSink sink;
  auto raw = TransportEndpoint::Connect(path_);
  auto hello = HelloFrame();
  ASSERT_TRUE(raw->WriteAll(hello.data(), hello.size()));
  const bool halfClosed = TransportEndpoint::EndWrites(*raw);
  ByteStream ack;
  wirex::FrameHeader header{};
  ASSERT_EQ(Frame::Read(*raw, 1 << 20, header, ack), wirex::ReadStatus::kOk);
  if (halfClosed) {
    EXPECT_TRUE(ServerHangsUp(*raw));
  } else {
    raw->Shutdown();
  }
  ASSERT_TRUE(server->AwaitClosed(1));
  EXPECT_TRUE(sink.Logs().empty());
}

// The listener takes peers as soon as the socket is there, which is a moment
// before the publication is in place: a peer that connects in that moment is
// served once it is, never refused as if nothing were published. (The moment
// is short; a publish made slower between the two is what this catches.)
TEST_F(SocketConnectorTest, APeerThatConnectsWhileTheServiceIsBeingPublishedIsServed) {
  StubMaker maker;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> give_up{false};
    std::promise<int> answer;
    std::future<int> answered = answer.get_future();
    std::thread peer([&] {
      while (!give_up.load()) {
        Link raw;
        try {
          raw = TransportEndpoint::Connect(path_);
        } catch (const std::exception&) {
          std::this_thread::yield();
          continue;
        }
        const auto hello = HelloFrame();
        raw->WriteAll(hello.data(), hello.size());
        ByteStream body;
        wirex::FrameHeader header{};
        const bool read = Frame::Read(*raw, 1 << 20, header, body) == wirex::ReadStatus::kOk;
        answer.set_value(read ? static_cast<int>(header.kind) : -1);
        return;
      }
      answer.set_value(-2);
    });
    auto server = Serve(maker.Factory(Echo));
    const bool done = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    give_up = true;
    peer.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(answered.get(), static_cast<int>(wirex::FrameKind::kHelloAck));
    server->UnregisterServerImpl();
  }
}

TEST_F(SocketConnectorTest, RegisteredFactoryThatFailsRefusesTheConnection) {
  Serve([](void*, int, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<IStub> {
    throw std::runtime_error("no stub today");
  });
  try {
    ConnectAndCall();
    ADD_FAILURE() << "no ConnectError";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr(service_));
    EXPECT_THAT(e.what(), HasSubstr("no stub today"));
  }
}

TEST_F(SocketConnectorTest, NoServerGivesConnectErrorNamingServiceAndPath) {
  const struct {
    const char* name;
    std::string location;
    std::string path;
  } rows[] = {
      {"runtime folder", "", path_},
      {"given folder", folder_ + "/elsewhere", TransportEndpoint::Of(service_, folder_ + "/elsewhere")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      NewConnector()->ConnectImpl(service_, row.location, kModules);
      ADD_FAILURE() << "no ConnectError";
    } catch (const ConnectError& e) {
      EXPECT_THAT(e.what(), HasSubstr(service_));
      EXPECT_THAT(e.what(), HasSubstr(row.path));
    }
  }
}

TEST_F(SocketConnectorTest, CallPastTheStubLimitClosesOnlyThatConnection) {
  wirex::RuntimeOptions options = wirex::CurrentRuntimeOptions();
  options.settings.maxStubsPerConnection = 2;
  wirex::OverrideRuntimeOptions(&options);
  kovo::qel::CaptureSink sink;
  StubMaker maker;
  std::vector<int> objects(10);
  std::atomic<std::size_t> next{0};
  auto server = Serve(maker.Factory([&](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection) {
    connection->GetOrCreateStub(&objects.at(next++), "Other", maker.Factory());
    return Echo(self, request, connection);
  }));
  auto hoarder = Connect();
  auto other = Connect();
  // Two stubs besides the registered object's are within the limit.
  EXPECT_TRUE(hoarder->Send(Request(0), true));
  EXPECT_TRUE(hoarder->Send(Request(0), true));
  EXPECT_THROW(hoarder->Send(Request(0), true), RemoteCallError);
  ASSERT_TRUE(server->AwaitClosed(1));
  EXPECT_EQ(hoarder->Send(Request(0), true), nullptr);
  ASSERT_EQ(sink.Logs().size(), 1u);
  EXPECT_THAT(sink.Logs()[0].text, HasSubstr("WIREX_MAX_STUBS"));
  EXPECT_TRUE(other->Send(Request(0), true));
}

TEST_F(SocketConnectorTest, UnregisterFromInsideACallEndsTheConnection) {
  StubMaker maker;
  std::shared_ptr<TestConnector> server;
  Gate destroyed;
  destroyed.Open();
  server = Serve(maker.Factory([&](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection) {
    self.onDestroy = [&destroyed] { destroyed.Enter(); };
    server->UnregisterServerImpl();
    return Echo(self, request, connection);
  }));
  auto client = Connect();
  EXPECT_EQ(client->Send(Request(0), true), nullptr) << "the link ended before the reply";
  ASSERT_TRUE(server->AwaitClosed(1));
  // The call in progress holds the stub until it returns.
  ASSERT_TRUE(destroyed.AwaitEntered(1));
  EXPECT_THROW(Connect(), ConnectError);
#ifndef _WIN32
  EXPECT_FALSE(std::filesystem::exists(path_));  // a pipe's name is no file
#endif
}

// A server process that is stopped or stuck: its endpoint takes connections
// (here one is even accepted) and nothing ever answers, or no connection is
// taken at all (a full queue of a socket, a pipe's only instance taken), so
// the connect itself waits. Either way the connect gives up after
// WIREX_CONNECT_TIMEOUT_MS and leaves nothing open.
TEST_F(SocketConnectorTest, ServerThatNeverAnswersTheHelloFailsTheConnectInTime) {
  wirex::RuntimeOptions options = wirex::CurrentRuntimeOptions();
  options.settings.connectTimeoutMs = 50;
  wirex::OverrideRuntimeOptions(&options);
  const struct {
    const char* name;
    bool takesNone;
  } rows[] = {{"accepted, never answered", false}, {"no connection taken", true}};
  // Each row twice, counted the second time: the first connect of a process
  // may open what the system then keeps for later ones.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (pass == 0 ? ", uncounted" : ""));
      // 0 where they cannot be counted (wine keeps no handle count).
      const std::size_t handles = vpbc_test::ProcessProbe::OpenHandles(vpbc_test::ProcessProbe::Self());
      {
        std::mutex mutex;
        std::vector<Link> accepted;  // kept, unanswered, until the endpoint is gone
        std::unique_ptr<TransportEndpoint> silent;
        std::unique_ptr<vpbc_test::BusyEndpoint> busy;
        if (row.takesNone) {
          busy = std::make_unique<vpbc_test::BusyEndpoint>(path_);
        } else {
          silent = std::make_unique<TransportEndpoint>(path_, [&](Link link) {
            std::lock_guard<std::mutex> lock(mutex);
            accepted.push_back(std::move(link));
          });
        }
        try {
          ConnectAndCall();
          ADD_FAILURE() << "connected to a server that never answered";
        } catch (const ConnectError& e) {
          EXPECT_THAT(e.what(), HasSubstr(service_));
          EXPECT_THAT(e.what(), HasSubstr(path_));
          EXPECT_THAT(e.what(), HasSubstr("did not answer within 50 ms"));
        }
        if (silent) {
          EXPECT_TRUE(vpbc_reliability::Eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return accepted.size() == 1;
          })) << "the connect never reached the server";
          silent->Stop();
        }
        EXPECT_EQ(GetRuntimeStats().clientConnections, before_.clientConnections);
      }
      if (pass == 1 && handles > 0) {
        EXPECT_EQ(vpbc_test::ProcessProbe::OpenHandles(vpbc_test::ProcessProbe::Self()), handles)
            << "the client's end is closed";
      }
    }
  }
}

// With a scope alive, a connect's bound is the earlier of the scope and
// WIREX_CONNECT_TIMEOUT_MS, and its error names the one that ended it: the
// scope by its length and as the thread's ScopedCallDeadline, whether the
// connect waited for the server to take it or for its hello's answer. A
// scope that ends later changes nothing; one that has passed tries nothing.
TEST_F(SocketConnectorTest, AScopeThatEndsFirstBoundsTheConnectAndIsNamed) {
  const struct {
    const char* name;
    int connectTimeoutMs;
    int scopeMs;
    bool takesNone;
    const char* says;
  } rows[] = {
      // The setting is far longer than the scope: reaching it fails the row
      // (by its text) instead of holding it.
      {"accepted, never answered, the scope first", 20000, 300, false,
       "did not answer within 300 ms (the thread's ScopedCallDeadline)"},
      {"no connection taken, the scope first", 20000, 300, true,
       "did not answer within 300 ms (the thread's ScopedCallDeadline)"},
      {"the setting first", 50, 3600000, false, "did not answer within 50 ms"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    wirex::RuntimeOptions options = wirex::CurrentRuntimeOptions();
    options.settings.connectTimeoutMs = row.connectTimeoutMs;
    wirex::OverrideRuntimeOptions(&options);
    std::mutex mutex;
    std::vector<Link> accepted;  // kept, unanswered, until the endpoint is gone
    std::unique_ptr<TransportEndpoint> silent;
    std::unique_ptr<vpbc_test::BusyEndpoint> busy;
    if (row.takesNone) {
      busy = std::make_unique<vpbc_test::BusyEndpoint>(path_);
    } else {
      silent = std::make_unique<TransportEndpoint>(path_, [&](Link link) {
        std::lock_guard<std::mutex> lock(mutex);
        accepted.push_back(std::move(link));
      });
    }
    try {
      const wirex::ScopedCallDeadline scope(std::chrono::milliseconds(row.scopeMs));
      ConnectAndCall();
      ADD_FAILURE() << "connected to a server that never answered";
    } catch (const ConnectError& e) {
      EXPECT_THAT(e.what(), HasSubstr(path_));
      EXPECT_THAT(e.what(), HasSubstr(row.says));
      if (row.scopeMs > row.connectTimeoutMs) {
        EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("ScopedCallDeadline")));
      }
    }
    if (silent) silent->Stop();
    EXPECT_EQ(GetRuntimeStats().clientConnections, before_.clientConnections);
  }

  const wirex::ScopedCallDeadline passed(std::chrono::milliseconds(1));
  while (wirex::ScopedCallDeadline::Clock::now() < passed.Deadline()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  try {
    Connect();
    ADD_FAILURE() << "a connect past its scope";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr(path_));
    EXPECT_THAT(e.what(), HasSubstr("the thread's ScopedCallDeadline of 1 ms passed before the connect began"));
  }
}

// The bound covers Connect, whose own first call is the handshake: a call
// after the first reply whose implementation takes longer than the connect
// timeout still gets its reply.
TEST_F(SocketConnectorTest, CallsAfterTheFirstReplyAreNotBoundByTheConnectTimeout) {
  wirex::RuntimeOptions options = wirex::CurrentRuntimeOptions();
  // Long enough for a loaded machine (a sanitizer build, wine) to connect
  // within it; the slow call below outlasts it three times.
  constexpr int kBoundMs = 1500;
  options.settings.connectTimeoutMs = kBoundMs;
  wirex::OverrideRuntimeOptions(&options);
  StubMaker maker;
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> connectedAt{0};  // read on the server's thread
  Serve(maker.Factory([&](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection) {
    // A slow implementation after the first call: it answers only once the
    // connect's deadline lies well behind.
    if (connectedAt.load() != 0) {
      std::this_thread::sleep_until(Clock::time_point(Clock::duration(connectedAt.load())) +
                                    std::chrono::milliseconds(3 * kBoundMs));
    }
    return Echo(self, request, connection);
  }));
  auto client = Connect();
  ASSERT_TRUE(client->Send(Request(0, {5}), true)) << "the first call, as the handshake, within the bound";
  connectedAt = Clock::now().time_since_epoch().count();
  auto reply = client->Send(Request(0, {6}), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{'R', 6}));
}

// Hostile servers in another process, against the component's Connect. One
// that takes the hello and never answers the handshake makes Connect fail
// within WIREX_CONNECT_TIMEOUT_MS; one that refuses before it reads the hello
// makes it fail with the server's reason. Either way nothing is left open.
TEST_F(SocketConnectorTest, HostileServerProcessesFailTheComponentsConnectWithConnectError) {
#ifndef VPBC_TEST_PEER
  GTEST_SKIP() << "the test peer program is not built";
#else
  wirex::RuntimeOptions options = wirex::CurrentRuntimeOptions();
  // The hello must be answered within it on a loaded machine.
  // A hostile server's hello is answered at once: the bound is only ever
  // waited out by the rows that never answer.
  options.settings.connectTimeoutMs = 3000;
  wirex::OverrideRuntimeOptions(&options);
  const struct {
    const char* name;
    std::vector<std::string> mode;
    std::string text;
  } rows[] = {
      {"silent after the hello", {"silent-after-hello"}, "answered the hello but not the first call within 3000 ms"},
      {"refuses at once", {"refuse", "the server is full"}, "refused the connection: the server is full"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {VPBC_TEST_PEER, "fake"};
    argv.insert(argv.end(), row.mode.begin(), row.mode.end());
    vpbc_reliability::PeerServer server(argv, folder_);
    ASSERT_TRUE(server.Published()) << server.Child().Stderr();
    const std::string path = TransportEndpoint::Of("VEXOPRINTERBILLINGCOUNTER", folder_);
    kovo::qel::CaptureSink sink;
    try {
      brix::iface::vexoprinterbillingcounter::IServer::Connect();
      ADD_FAILURE() << "no ConnectError";
    } catch (const ConnectError& e) {
      EXPECT_THAT(e.what(), HasSubstr("\"VEXOPRINTERBILLINGCOUNTER\""));
      EXPECT_THAT(e.what(), HasSubstr(path));
      EXPECT_THAT(e.what(), HasSubstr(row.text));
    }
    EXPECT_TRUE(sink.Logs().empty()) << "a failed Connect is the caller's to report";
    EXPECT_EQ(GetRuntimeStats().clientConnections, before_.clientConnections);
    EXPECT_TRUE(server.Quit());
  }
#endif
}

// A server that answers the hello and never the handshake, against the
// component's Connect under a scope shorter than the setting: ConnectError
// naming the scope (the hello's answer, on a loaded machine, may be what
// the scope ends instead: the same words), nothing left open.
TEST_F(SocketConnectorTest, AScopeBoundsTheComponentsHandshake) {
#ifndef VPBC_TEST_PEER
  GTEST_SKIP() << "the test peer program is not built";
#else
  wirex::RuntimeOptions options = wirex::CurrentRuntimeOptions();
  options.settings.connectTimeoutMs = 20000;
  wirex::OverrideRuntimeOptions(&options);
  vpbc_reliability::PeerServer server({VPBC_TEST_PEER, "fake", "silent-after-hello"}, folder_);
  ASSERT_TRUE(server.Published()) << server.Child().Stderr();
  kovo::qel::CaptureSink sink;
  try {
    const wirex::ScopedCallDeadline scope(std::chrono::milliseconds(1000));
    brix::iface::vexoprinterbillingcounter::IServer::Connect();
    ADD_FAILURE() << "no ConnectError";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"VEXOPRINTERBILLINGCOUNTER\""));
    EXPECT_THAT(e.what(), HasSubstr("within 1000 ms (the thread's ScopedCallDeadline)"));
  }
  EXPECT_TRUE(sink.Logs().empty()) << "a failed Connect is the caller's to report";
  EXPECT_EQ(GetRuntimeStats().clientConnections, before_.clientConnections);
  EXPECT_TRUE(server.Quit());
#endif
}

// Peers that take their replies 4 KiB at a time, just often enough that each
// piece finds room within the bound, hold no worker: their replies wait in
// their queues, each of which must drain within the bound and 1 ms per KiB
// of the replies that joined it, counted from when it first had to wait.
// Each such session is closed with one entry, and a good client that shares
// the server's two workers with them is served meanwhile.
TEST_F(SocketConnectorTest, PeersThatTrickleTheirRepliesAreClosedAndAGoodClientIsServed) {
#ifndef VPBC_TEST_PEER
  GTEST_SKIP() << "the test peer program is not built";
#else
  constexpr int kBoundMs = 300;
  constexpr int kPeers = 3;
  // Far more than a socket holds, and taken at about 400 KiB/s: more than
  // the bound and its 1 ms per KiB (2.3 s), far less than the 5 s it takes.
  constexpr std::size_t kReplyBytes = std::size_t{2} << 20;
  wirex::RuntimeOptions options = wirex::CurrentRuntimeOptions();
  options.settings.connectTimeoutMs = kBoundMs;
  options.settings.serverThreads = 2;
  wirex::OverrideRuntimeOptions(&options);
  StubMaker maker;
  Serve(maker.Factory([&](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection) -> Stream {
    if (request->Remaining() != 0) return Echo(self, request, connection);
    auto reply = connection->Allocate(static_cast<int>(kReplyBytes));
    std::memset(reply->Resize(kReplyBytes), 0x5A, kReplyBytes);
    return reply;
  }));
  // Connected, and its first call (which the connect's bound covers too)
  // answered, before the peers come.
  auto good = Connect();
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->Send(Request(0, {6}), true));
  kovo::qel::CaptureSink sink;

  vpbc_test::ChildOptions peerOptions;
  // Each link asks for two replies: 4 MiB, which take 10 s at that pace,
  // past the bound for their bytes (4.4 s).
  peerOptions.argv = {VPBC_TEST_PEER, "trickle", path_, std::to_string(kPeers), "2"};
  vpbc_test::ChildProcess peer(peerOptions);
  ASSERT_EQ(peer.ReadLine(vpbc_reliability::kHungAfter).value_or(""), "trickling " + std::to_string(kPeers))
      << peer.Stderr();

  std::shared_ptr<ByteStream> reply;
  std::string failure;
  EXPECT_TRUE(vpbc_reliability::CompletesWithin([&] {
    try {
      reply = good->Send(Request(0, {7}), true);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  })) << "the good client was not served";
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(reply);
  EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{'R', 7}));

  EXPECT_TRUE(vpbc_reliability::Eventually([&] {
    return peer.WriteLine("status") && peer.ReadLine(vpbc_reliability::kHungAfter).value_or("") == "open 0";
  })) << "a trickling link was kept";
  std::size_t entries = 0;
  for (const auto& log : sink.Logs())
    entries += log.text.find("did not take a reply within 300 ms and 1 ms per KiB of it (WIREX_CONNECT_TIMEOUT_MS)") !=
                       std::string::npos
                   ? 1
                   : 0;
  EXPECT_EQ(entries, static_cast<std::size_t>(kPeers)) << "one entry per closed session";
#endif
}

}  // namespace
