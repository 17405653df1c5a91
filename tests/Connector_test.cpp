// The connector in one process: registration, in-process connections and
// the dispatch of raw requests to stubs.
#include "brix/corekit/wirex/Connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeTestObjects.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/PublishError.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "core/RuntimeOptions.h"
#include "core/Settings.h"
#include "kovo/qel/CaptureSink.h"

namespace {

using brix::corekit::wirex::ConnectError;
using brix::corekit::wirex::Connector;
using brix::corekit::wirex::GetRuntimeStats;
using brix::corekit::wirex::PublishError;
using brix::corekit::wirex::RemoteCallError;
using brix::corekit::wirex::RuntimeStats;
using brix::corekit::wirex::StubFactory;
using ::testing::HasSubstr;
using namespace wirex_test;

// Runs whole in-process connections: one connector registers an object and a stub factory under a
// service name, another connects to that name, and raw byte requests sent on the client connection
// return the stub's replies. TestConnector makes the implementation calls public so that tests can
// drive them directly. The fixture gives each test its own service name, keeps the connectors it
// makes alive, and afterwards withdraws their registrations and compares the runtime counters with
// those taken before. A connection or stub that outlives its test therefore shows up as a failure
// in TearDown.
class TestConnector : public Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
  using Connector::SetProtocolChecksum;
  using Connector::UnregisterServerImpl;
};

// Both ends pass this list, and the position of a name is its module id: alpha 0, beta 1, gamma 2.
const std::vector<std::string> kModules = {"alpha", "beta", "gamma"};

// Compares for equality, so an object released twice fails as well as one left over. EXPECT rather
// than ASSERT lets one run report all four counters.
void ExpectSame(const RuntimeStats& a, const RuntimeStats& b) {
  EXPECT_EQ(a.serverConnections, b.serverConnections);
  EXPECT_EQ(a.clientConnections, b.clientConnections);
  EXPECT_EQ(a.stubs, b.stubs);
  EXPECT_EQ(a.proxies, b.proxies);
}

// A test's local variables are destroyed before TearDown runs, so clients held in locals are
// already gone when the counters are compared. Only what the fixture itself holds has to be let go
// there.
class ConnectorTest : public ::testing::Test {
 protected:
  // The process's one warning of an in-process publication is given here,
  // so that each test counts only its own log entries.
  static void SetUpTestSuite() {
    // Scoped to this function, so it is gone before a test sets up a sink of its own.
    kovo::qel::CaptureSink quiet;
    brix::corekit::wirex::Settings::WarnInprocessPublication("TEST");
  }
  void SetUp() override {
    // The baseline is whatever the process has open at this moment, so tests expect before_ plus a
    // number, not absolute counts.
    before_ = GetRuntimeStats();
    service_ = std::string("TEST_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // This also reaches connectors that only connected and those a test has already withdrawn, so
    // it relies on withdrawal being harmless when nothing is registered.
    for (auto& c : connectors_) c->UnregisterServerImpl();
    // The connectors must go before the counters are compared, so that anything they still hold is
    // released first.
    connectors_.clear();
    ExpectSame(GetRuntimeStats(), before_);
  }

  // The fixture keeps a reference to the connector, so a test can write
  // NewConnector()->ConnectImpl(...) without the connector dying at the end of the statement. For
  // the same reason, resetting a test's own pointer does not destroy it.
  std::shared_ptr<TestConnector> NewConnector() {
    connectors_.push_back(std::make_shared<TestConnector>());
    return connectors_.back();
  }
  void Register(TestConnector& c, void* object, StubFactory factory) {
    c.SetProtocolChecksum("0123456789ABCDEF0123456789ABCDEF");
    c.RegisterServerImpl(service_, false, "Thing", object, std::move(factory), kModules);
  }

  // Counters at the start of the test; TearDown must find them unchanged.
  RuntimeStats before_;
  std::string service_;
  std::vector<std::shared_ptr<TestConnector>> connectors_;
  // The object that tests publish. Only its address matters here: tests compare it with the
  // address the stub factory was given.
  int object_ = 0;
};

TEST_F(ConnectorTest, ConnectionDispatchesARawRequestToTheRegisteredObject) {
  auto server = NewConnector();
  StubMaker maker;
  // A plain pointer is enough, because the test still holds the request when it compares the
  // addresses.
  const ByteStream* seen = nullptr;
  std::size_t seenAt = 0;
  bool seenOnServerEnd = false;
  Register(*server, &object_, maker.Factory([&](TestStub& self, Stream request, auto connection) {
             seen = request.get();
             seenAt = request->ReadPosition();
             // The connection handed to the stub must be the server end and the very one the stub
             // belongs to, not the client's.
             seenOnServerEnd = connection->IsServer() && connection == self.Connection();
             return Echo(self, request, connection);
           }));
  EXPECT_TRUE(maker.Snapshot().empty()) << "stubs are made per connection";

  auto client = NewConnector()->ConnectImpl(service_, "", kModules);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->IsServer());
  auto made = maker.Snapshot();
  // Connecting alone makes the stub for the registered object, before any request is sent, and it
  // takes id 0.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].id, 0);
  EXPECT_EQ(made[0].object, &object_);

  auto request = Request(0, {1, 2, 3});
  // The request holds seven bytes: a four-byte object id and the payload 1, 2, 3. This read leaves
  // the position at 4, so a dispatcher that did not rewind would look for the id in the three
  // payload bytes and run out.
  request->Read(4);  // wherever the sender left its read position
  auto reply = client->Send(request, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(seen, request.get()) << "the request travels itself, not a copy";
  EXPECT_EQ(seenAt, 4u) << "the stub gets the request just after the object id";
  EXPECT_TRUE(seenOnServerEnd);
  EXPECT_EQ(reply->ReadPosition(), 0u);
  // Echo answers with 'R' followed by the request bytes the stub has not read yet, here the whole
  // payload.
  EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{'R', 1, 2, 3}));
}

TEST_F(ConnectorTest, FailedCallsRaiseRemoteCallErrorAndTheConnectionStaysUsable) {
  auto server = NewConnector();
  StubMaker maker;
  // The first payload byte selects the behaviour: 1 returns no reply, 2 raises, 3 reads beyond the
  // data, and other values are echoed. An empty payload counts as 0.
  Register(*server, &object_, maker.Factory([](TestStub& self, Stream request, auto connection) -> Stream {
             const std::uint8_t what = request->Remaining() > 0 ? *request->Read(1) : 0;
             if (what == 1) return nullptr;
             if (what == 2) throw std::runtime_error("implementation said boom");
             if (what == 3) request->Read(4);  // past the end
             return Echo(self, request, connection);
           }));
  auto client = NewConnector()->ConnectImpl(service_, "", kModules);
  // Each row pairs a request with a text its error must contain. The first two and the last fail
  // before the stub runs: no stub has id 7 or -2, and two bytes cannot hold a four-byte id.
  const struct {
    const char* name;
    Stream request;
    std::string text;
  } rows[] = {
      {"unknown object id", Request(7), "id 7"},
      {"negative object id", Request(-2), "id -2"},
      {"not handled", Request(0, {1}), "not handled"},
      {"stub raised", Request(0, {2}), "implementation said boom"},
      {"stub read past the end", Request(0, {3}), "ByteStream::Read"},
      {"request shorter than an id", Bytes({0, 0}), "ByteStream::Read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      client->Send(row.request, true);
      ADD_FAILURE() << "no RemoteCallError";
    } catch (const RemoteCallError& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.text));
    }
    // Sent on the same client after each failure, to show that a failed call does not close the
    // connection. The stub consumes the 9, which selects no failure, so Echo returns 'R' and 8.
    auto reply = client->Send(Request(0, {9, 8}), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{'R', 8}));
  }
}

TEST_F(ConnectorTest, ConnectErrorNamesTheService) {
  auto client = NewConnector();
  try {
    client->ConnectImpl(service_, "", kModules);
    ADD_FAILURE() << "no ConnectError";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr(service_));
  }
  auto server = NewConnector();
  StubMaker maker;
  Register(*server, &object_, maker.Factory(Echo));
  // A withdrawn service must look the same to a client as one that was not registered at all.
  server->UnregisterServerImpl();
  EXPECT_THROW(client->ConnectImpl(service_, "", kModules), ConnectError);
}

TEST_F(ConnectorTest, FailingRegisteredFactoryRefusesTheConnection) {
  auto server = NewConnector();
  // Registration succeeds because the factory is only called when a client connects. Its error
  // must then reach the connecting side as a ConnectError that keeps the original text.
  Register(*server, &object_, [](void*, int, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<IStub> {
    throw std::runtime_error("no stub today");
  });
  try {
    NewConnector()->ConnectImpl(service_, "", kModules);
    ADD_FAILURE() << "no ConnectError";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr(service_));
    EXPECT_THAT(e.what(), HasSubstr("no stub today"));
  }
}

TEST_F(ConnectorTest, WithdrawalClosesServerEndsClientsThenGetEmptyReplies) {
  auto server = NewConnector();
  StubMaker maker;
  Register(*server, &object_, maker.Factory(Echo));
  auto client = NewConnector()->ConnectImpl(service_, "", kModules);
  ASSERT_TRUE(client->Send(Request(0), true));
  // The maker records stubs by weak reference, so the test can watch the stub die without keeping
  // it alive.
  auto stub = maker.Snapshot().at(0).stub;
  EXPECT_FALSE(stub.expired());

  server->UnregisterServerImpl();
  EXPECT_TRUE(stub.expired()) << "the server end's stubs are dropped";
  // A lost connection gives an empty reply, unlike a failed call, which raises RemoteCallError.
  // The second call shows that the result stays the same.
  EXPECT_EQ(client->Send(Request(0), true), nullptr);
  EXPECT_EQ(client->Send(Request(0), true), nullptr);
  EXPECT_NO_THROW(server->UnregisterServerImpl());
  // Only the server count is back at its baseline here, as the test still holds the client end.
  EXPECT_EQ(GetRuntimeStats().serverConnections, before_.serverConnections);
}

TEST_F(ConnectorTest, UnregisterWithNothingRegisteredIsHarmless) {
  auto connector = NewConnector();
  EXPECT_NO_THROW(connector->UnregisterServerImpl());
  EXPECT_NO_THROW(connector->UnregisterServerImpl());
}

// A service name belongs to one connector until it is withdrawn. A refused registration must
// neither replace the object nor call the refused factory.
TEST_F(ConnectorTest, AnotherConnectorCannotTakeARegisteredService) {
  auto first = NewConnector();
  auto second = NewConnector();
  StubMaker firstStubs;
  StubMaker secondStubs;
  int otherObject = 0;
  Register(*first, &object_, firstStubs.Factory(Echo));
  try {
    Register(*second, &otherObject, secondStubs.Factory(Echo));
    ADD_FAILURE() << "second registration accepted";
  } catch (const PublishError& e) {
    EXPECT_THAT(e.what(), HasSubstr(service_));
  }
  // The first registration is untouched.
  auto client = NewConnector()->ConnectImpl(service_, "", kModules);
  EXPECT_EQ(firstStubs.Snapshot().size(), 1u);
  EXPECT_TRUE(secondStubs.Snapshot().empty());
  // Ends the first connection, so the next one is made afresh against the second registration.
  client.reset();

  // Once withdrawn, the service is free for the other connector.
  first->UnregisterServerImpl();
  Register(*second, &otherObject, secondStubs.Factory(Echo));
  client = NewConnector()->ConnectImpl(service_, "", kModules);
  // The refused attempt made no stub, so exactly one here means the new connection came from the
  // second connector's registration.
  ASSERT_EQ(secondStubs.Snapshot().size(), 1u);
  EXPECT_EQ(secondStubs.Snapshot()[0].object, &otherObject);
}

// The same connector may register its service again, which another connector may not. Connections
// keep the object that was registered when they were made.
TEST_F(ConnectorTest, ReRegistrationReplacesTheObjectForNewConnections) {
  auto server = NewConnector();
  StubMaker before;
  StubMaker after;
  int replacement = 0;
  Register(*server, &object_, before.Factory(Echo));
  auto oldClient = NewConnector()->ConnectImpl(service_, "", kModules);
  Register(*server, &replacement, after.Factory(Echo));
  auto newClient = NewConnector()->ConnectImpl(service_, "", kModules);
  ASSERT_EQ(after.Snapshot().size(), 1u);
  EXPECT_EQ(after.Snapshot()[0].object, &replacement);
  // Still the one stub of the old connection: the new connection did not use the replaced factory.
  EXPECT_EQ(before.Snapshot().size(), 1u);
  // The older connection keeps its own stub.
  EXPECT_TRUE(oldClient->Send(Request(0), true));
  EXPECT_TRUE(newClient->Send(Request(0), true));
  // Withdrawal closes both.
  server->UnregisterServerImpl();
  EXPECT_EQ(oldClient->Send(Request(0), true), nullptr);
  EXPECT_EQ(newClient->Send(Request(0), true), nullptr);
}

TEST_F(ConnectorTest, RegistrationNeedsAConnectorOwnedBySharedReference) {
  // This connector lives on the stack with no shared_ptr owning it, so registration must refuse it
  // with logic_error. The connection attempt afterwards shows that the refusal published nothing.
  TestConnector unowned;
  StubMaker maker;
  EXPECT_THROW(unowned.RegisterServerImpl(service_, false, "Thing", &object_, maker.Factory(), kModules),
               std::logic_error);
  EXPECT_THROW(NewConnector()->ConnectImpl(service_, "", kModules), ConnectError);
}

TEST_F(ConnectorTest, ServerEndNumbersModulesAsTheClientDoes) {
  auto server = NewConnector();
  StubMaker maker;
  std::vector<int> serverIds;
  Register(*server, &object_, maker.Factory([&](TestStub& self, Stream request, auto connection) {
             // Asks in another order than kModules lists the names. Numbering by first use would
             // give 0, 1, 2; numbering by list position gives 1, 0, 2.
             for (const char* name : {"beta", "alpha", "gamma"}) serverIds.push_back(connection->GetModuleId(name));
             return Echo(self, request, connection);
           }));
  auto client = NewConnector()->ConnectImpl(service_, "", kModules);
  client->Send(Request(0), true);
  EXPECT_EQ(serverIds, (std::vector<int>{client->GetModuleId("beta"), client->GetModuleId("alpha"),
                                         client->GetModuleId("gamma")}));
  EXPECT_EQ(serverIds, (std::vector<int>{1, 0, 2}));
}

// The full reference cycle of one published object: the handshake hands out
// id 0, the client's proxy stands for it, and the proxy's release (count 1)
// drops the stub.
TEST_F(ConnectorTest, HandshakeHandOutAndReleaseLeaveNothingBehind) {
  auto server = NewConnector();
  StubMaker maker;
  // Declared first so that the handler can pass its own factory on. It is captured by reference
  // because it is still empty when the lambda is built; calls arrive only after the assignment
  // below has filled it.
  StubFactory registered;
  // Method byte 0: hand out the registered object (reply: its id); 1: release
  // (then a count byte).
  registered = maker.Factory([&](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> connection) {
    // The dispatcher has already consumed the object id, so the first unread byte is the method.
    const std::uint8_t method = *request->Read(1);
    auto reply = connection->Allocate(4);
    if (method == 0) {
      // Connecting already made a stub for this object, so the call finds that stub, and the id
      // sent back is 0.
      auto stub = connection->GetOrCreateStub(&object_, "Thing", registered);
      const std::int32_t id = stub->GetId();
      reply->Write(&id, 4);
    } else {
      const int count = *request->Read(1);
      connection->DecreaseStubReferenceCount(self.Connection()->GetStub(self.GetId()), count, "Thing");
    }
    return reply;
  });
  Register(*server, &object_, registered);

  {
    auto client = NewConnector()->ConnectImpl(service_, "", kModules);
    auto reply = client->Send(Request(0, {0}), true);
    ASSERT_TRUE(reply);
    std::int32_t id = -1;
    std::memcpy(&id, reply->Read(4), 4);
    EXPECT_EQ(id, 0);
    // Locked only to read the count, since the maker keeps a weak reference.
    auto stub = maker.Snapshot().at(0).stub.lock();
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->count, 1) << "the handshake's hand-out matches the proxy's count of 1";
    // This strong reference has to go before the proxy is released, or the stub could not expire
    // below.
    stub.reset();

    auto proxy = client->GetOrCreateProxy(id, [](int objectId, std::shared_ptr<ConnectionHandler> connection) {
      auto p = std::make_shared<TestProxy>(objectId, connection);
      // The callback receives the proxy as an argument instead of capturing p, which would make
      // the proxy own itself and never be destroyed. With id 0 and count 1 it sends the payload 1,
      // 1: release, one reference.
      p->onDestroy = [](TestProxy& self) {
        self.Connection()->Send(Request(self.GetId(), {1, static_cast<std::uint8_t>(self.count.load())}), true);
      };
      return std::shared_ptr<IProxy>(p);
    });
    EXPECT_EQ(GetRuntimeStats().proxies, before_.proxies + 1);
    // Dropping the last reference runs onDestroy, which sends the release and waits for its reply.
    // The stub's count goes from 1 to 0 and the stub is dropped before reset() returns.
    proxy.reset();
    EXPECT_TRUE(maker.Snapshot().at(0).stub.expired()) << "the release brought the count to 0";
    EXPECT_EQ(GetRuntimeStats().stubs, before_.stubs);
  }
  // The server is still registered here, so a registration without connections adds nothing to
  // these counters.
  ExpectSame(GetRuntimeStats(), before_);
}

TEST_F(ConnectorTest, DroppingTheClientEndClosesItsServerEnd) {
  auto server = NewConnector();
  StubMaker maker;
  Register(*server, &object_, maker.Factory(Echo));
  auto client = NewConnector()->ConnectImpl(service_, "", kModules);
  client->Send(Request(0), true);
  // A copy of the maker's record, with weak references to the stub and to the server end.
  auto made = maker.Snapshot().at(0);
  const auto open = GetRuntimeStats();
  EXPECT_EQ(open.serverConnections, before_.serverConnections + 1);
  EXPECT_EQ(open.clientConnections, before_.clientConnections + 1);
  EXPECT_EQ(open.stubs, before_.stubs + 1);

  // Gives up the test's only reference to the client end. The server end must be gone when this
  // returns, as the checks follow without waiting.
  client.reset();
  EXPECT_TRUE(made.stub.expired());
  EXPECT_TRUE(made.connection.expired()) << "the server end is gone with its stubs";
  ExpectSame(GetRuntimeStats(), before_);
}

// Calls of one server end are no longer served one after another: threads
// sharing a connection are all answered, and their calls may overlap in the
// stub (which must then be thread-safe, as the component's stubs are).
TEST_F(ConnectorTest, CallsOfOneServerEndFromManyThreadsAreAllAnsweredAndMayOverlap) {
  auto server = NewConnector();
  StubMaker maker;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  Register(*server, &object_, maker.Factory([&](TestStub& self, Stream request, auto connection) {
             const int now = inside.fetch_add(1) + 1;
             int seen = most.load();
             // Keeps the highest number of calls seen inside at once. A failed exchange reloads
             // seen, so a thread with now 3 retries while most is 2 and stops once another thread
             // has stored 3 or more.
             while (now > seen && !most.compare_exchange_weak(seen, now)) {
             }
             // Keeps each call inside the stub a little longer, which makes an overlap likelier.
             for (int i = 0; i < 50; ++i) std::this_thread::yield();
             calls.fetch_add(1);
             inside.fetch_sub(1);
             return Echo(self, request, connection);
           }));
  auto client = NewConnector()->ConnectImpl(service_, "", kModules);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (!client->Send(Request(0), true)) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight threads with 100 calls each make 800, so no call was lost or dispatched twice.
  EXPECT_EQ(calls.load(), 800);
  // Overlap is allowed but not promised by the scheduler, so a higher bound could fail by chance.
  EXPECT_GE(most.load(), 1);
}

TEST_F(ConnectorTest, CallFromInsideACallOnTheSameConnectionRunsNested) {
  auto server = NewConnector();
  StubMaker maker;
  // Captured by reference and filled in only after registration, because the stub needs the client
  // end that connecting returns.
  std::shared_ptr<ConnectionHandler> client;
  int depth = 0;
  int deepest = 0;
  Register(*server, &object_, maker.Factory([&](TestStub& self, Stream request, auto connection) {
             deepest = std::max(deepest, ++depth);
             Stream reply;
             // The outer call carries 1 and sends a second request with payload 2, 5 on the same
             // connection. The inner call consumes the 2 and echoes 'R', 5, which the outer one
             // copies into its reply. A plain lock held during dispatch would deadlock here.
             if (*request->Read(1) == 1) {
               // As a proxy dropped inside a call sends its release.
               auto inner = client->Send(Request(0, {2, 5}), true);
               reply = connection->Allocate(2);
               reply->Write(inner->Read(2), 2);
             } else {
               reply = Echo(self, request, connection);
             }
             --depth;
             return reply;
           }));
  client = NewConnector()->ConnectImpl(service_, "", kModules);
  auto reply = client->Send(Request(0, {1}), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{'R', 5}));
  EXPECT_EQ(deepest, 2);
  client.reset();
}

TEST_F(ConnectorTest, CallPastTheStubLimitFailsAndClosesOnlyThatConnection) {
  brix::corekit::wirex::RuntimeOptions options = brix::corekit::wirex::CurrentRuntimeOptions();
  options.settings.maxStubsPerConnection = 3;
  options.settings.inprocessOnly = true;
  brix::corekit::wirex::OverrideRuntimeOptions(&options);
  // Lifts the override even when an ASSERT leaves the test early. Being declared after options, it
  // is destroyed first, so the override ends while options still exists.
  struct Restore {
    ~Restore() { brix::corekit::wirex::OverrideRuntimeOptions(nullptr); }
  } restore;

  kovo::qel::CaptureSink sink;
  auto server = NewConnector();
  StubMaker maker;
  // Stubs are looked up by object address, so each call needs a different element to get a new
  // stub. The vector keeps its size, so the addresses stay valid.
  std::vector<int> objects(10);
  std::size_t next = 0;
  // Every call publishes one more object on its connection.
  Register(*server, &object_, maker.Factory([&](TestStub& self, Stream request, auto connection) {
             // With a limit of 3, the first client's calls publish elements 0 to 2 and its fourth
             // fails on element 3. The other client then publishes element 4 as the first on its
             // own connection.
             connection->GetOrCreateStub(&objects.at(next++), "Other", maker.Factory());
             return Echo(self, request, connection);
           }));
  auto hoarder = NewConnector()->ConnectImpl(service_, "", kModules);
  auto other = NewConnector()->ConnectImpl(service_, "", kModules);
  // Three stubs besides the registered object's are within the limit.
  for (int call = 0; call < 3; ++call) EXPECT_TRUE(hoarder->Send(Request(0), true)) << call;
  EXPECT_TRUE(sink.Logs().empty());
  try {
    hoarder->Send(Request(0), true);
    ADD_FAILURE() << "a fourth stub besides the registered one was accepted";
  } catch (const RemoteCallError& e) {
    EXPECT_THAT(e.what(), HasSubstr("WIREX_MAX_STUBS"));
  }
  // Going over the limit is logged once, and the entry names the setting, as the caller's error
  // does.
  ASSERT_EQ(sink.Logs().size(), 1u);
  EXPECT_THAT(sink.Logs()[0].text, HasSubstr("WIREX_MAX_STUBS"));
  EXPECT_EQ(hoarder->Send(Request(0), true), nullptr) << "that connection is closed";
  EXPECT_TRUE(other->Send(Request(0), true)) << "another connection serves on";
}

TEST_F(ConnectorTest, UnregisterFromInsideACallFinishesThatCall) {
  auto server = NewConnector();
  StubMaker maker;
  Register(*server, &object_, maker.Factory([&](TestStub& self, Stream request, auto connection) {
             // Closes the connection this call is running on. The withdrawal must not wait for
             // running calls, or it would wait for itself, and the stub must stay alive until its
             // reply is delivered.
             server->UnregisterServerImpl();
             return Echo(self, request, connection);
           }));
  auto client = NewConnector()->ConnectImpl(service_, "", kModules);
  auto reply = client->Send(Request(0, {5}), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{'R', 5}));
  EXPECT_EQ(client->Send(Request(0), true), nullptr);
  EXPECT_THROW(NewConnector()->ConnectImpl(service_, "", kModules), ConnectError);
}

// A call that fails only because the registration was withdrawn while it
// ran ends as a lost connection (an empty reply), however the stub met the
// closed connection; a stub's own failure still raises.
TEST_F(ConnectorTest, CallFailedByAWithdrawalMeanwhileEndsAsALostConnection) {
  int other = 0;
  const struct {
    const char* name;
    bool withdraw;
    // Runs in the stub after the optional withdrawal. The last row raises in the same way as the
    // second but without a withdrawal, which shows that the withdrawal alone decides between an
    // empty reply and RemoteCallError.
    std::function<void(ConnectionHandler&)> after;
  } rows[] = {
      {"publishes an object on the closed connection", true,
       [&](ConnectionHandler& c) { c.GetOrCreateStub(&other, "Other", StubMaker().Factory()); }},
      {"raises its own error for the closed connection", true,
       [](ConnectionHandler&) { throw std::runtime_error("could not publish the result"); }},
      {"raises without a withdrawal", false, [](ConnectionHandler&) { throw std::runtime_error("own fault"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row registers the same service name, so a row must have withdrawn its registration
    // before the next one starts.
    auto server = NewConnector();
    StubMaker maker;
    Register(*server, &object_, maker.Factory([&](TestStub& self, Stream request, auto connection) {
               if (row.withdraw) server->UnregisterServerImpl();
               row.after(*connection);
               return Echo(self, request, connection);
             }));
    auto client = NewConnector()->ConnectImpl(service_, "", kModules);
    if (row.withdraw) {
      EXPECT_EQ(client->Send(Request(0), true), nullptr);
    } else {
      EXPECT_THROW(client->Send(Request(0), true), RemoteCallError);
      server->UnregisterServerImpl();
    }
    EXPECT_EQ(client->Send(Request(0), true), nullptr);
  }
}

TEST_F(ConnectorTest, DestroyedConnectorLeavesItsClientsWithEmptyReplies) {
  // Made without NewConnector, because the fixture would keep a reference and reset() below would
  // not destroy the connector.
  auto server = std::make_shared<TestConnector>();
  StubMaker maker;
  Register(*server, &object_, maker.Factory(Echo));
  auto client = NewConnector()->ConnectImpl(service_, "", kModules);
  server.reset();
  // Destroying the connector must have the effect of a withdrawal: stubs dropped, clients given
  // empty replies and the name no longer connectable.
  EXPECT_TRUE(maker.Snapshot().at(0).stub.expired());
  EXPECT_EQ(client->Send(Request(0), true), nullptr);
  EXPECT_THROW(NewConnector()->ConnectImpl(service_, "", kModules), ConnectError);
}

TEST_F(ConnectorTest, CallsAskForNoTraceUnlessCallLoggingIsOn) {
  if (std::getenv("WIREX_LOG_CALLS") != nullptr) GTEST_SKIP() << "WIREX_LOG_CALLS is set";
  kovo::qel::CaptureSink sink;
  auto server = NewConnector();
  StubMaker maker;
  Register(*server, &object_, maker.Factory(Echo));
  // Taken after registration, so only connecting, calling and closing are measured.
  const long queries = kovo::qel::TraceQueries();
  auto client = NewConnector()->ConnectImpl(service_, "", kModules);
  client->Send(Request(0), true);
  // No stub has id 3, so this also covers a failing call: even its error must not ask for a trace.
  EXPECT_THROW(client->Send(Request(3), true), RemoteCallError);
  client.reset();
  EXPECT_EQ(kovo::qel::TraceQueries(), queries);
  EXPECT_TRUE(sink.Records().empty());
}

}  // namespace
