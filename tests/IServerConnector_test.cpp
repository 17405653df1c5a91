// Runs with the fake connector operations in the runtime's place
// (FakeConnector.h): every call the connector makes on its base is recorded,
// ConnectImpl hands out a recording fake connection, and the kept stub
// factories can be called as the runtime would.
#include "vexoprinterbillingcounterconnector/IServerConnector.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeConnector.h"
#include "RecordingConnection.h"
#include "ServerDoubles.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ReplyCarriesReferences.h"
#include "kovo/qel/CaptureSink.h"
#include "kovo/qel/Sink.h"
#include "vexoprinterbillingcounterproxy/ServerProxy.h"
#include "vexoprinterbillingcounterstub/ServerStub.h"

namespace brix::iface::vexoprinterbillingcounter {
namespace {

namespace fake = testing::fake_connector;
using corekit::wirex::ByteStream;
using testing::Concat;
using testing::Le32;
using testing::RecordingConnection;
using testing::TestServer;

// Both the registration and the connect tests compare against this list with vector equality, so
// the order of the names counts as much as the names themselves.
const std::vector<std::string> kModules = {"vexoprinterbillingcounter", "vexo", "unitlink"};

// The fake is a fixture member, so it is in place before a test body starts and goes away when
// that test's fixture is destroyed. Tests that loop over rows call fake::Reset themselves, because
// one fixture serves all rows of a test.
struct IServerConnectorTest : ::testing::Test {
  fake::Installed installed;

  // Calls the runtime-kept factory number `i` as the runtime does for a new
  // server end, and returns the stub it made.
  static std::shared_ptr<ServerStub> MakeStub(std::size_t i, void* object, int id = 0) {
    // EXPECT_LT only records a failure and execution goes on, hence the separate return that keeps
    // the index from running past the end. An ASSERT cannot be used here because it returns void,
    // while this function returns a pointer.
    auto factories = fake::Factories();
    EXPECT_LT(i, factories.size());
    if (i >= factories.size()) return nullptr;
    // The factory hands back a base pointer, and the cast confirms that a ServerStub is behind it.
    // The stub gets a fresh connection made with true, the server side; the client ends further
    // down are made with false.
    auto stub = std::dynamic_pointer_cast<ServerStub>(factories[i](object, id, RecordingConnection::Make(true)));
    EXPECT_TRUE(stub);
    return stub;
  }
};

TEST_F(IServerConnectorTest, BothEntryPointsRegisterWithTheServicesParameters) {
  struct Row {
    const char* name;
    bool withBrokers;
  };
  for (const Row row : {Row{"RegisterServer", false}, Row{"RegisterServerUsingBrokers", true}}) {
    SCOPED_TRACE(row.name);
    // Drops what the previous row recorded, so that calls[0], calls[1] and factory 0 below belong
    // to this row.
    fake::Reset();
    auto server = std::make_shared<TestServer>();
    auto counting = testing::MakeCountingBrokers();
    if (row.withBrokers) {
      TestServer::RegisterServerUsingBrokers(server, counting.brokers);
    } else {
      TestServer::RegisterServer(server);
    }
    const auto calls = fake::Calls();
    // The checksum has to be set before the runtime publishes the service. Stopping here on a
    // mismatch also protects the fixed indexes 0 and 1 used below.
    ASSERT_EQ(fake::Ops(), (std::vector<std::string>{"SetProtocolChecksum", "RegisterServerImpl"}));
    // Pins the form only, 32 uppercase hexadecimal digits, so the checksum may change with the
    // interface without breaking this test.
    EXPECT_TRUE(std::regex_match(calls[0].text, std::regex("[0-9A-F]{32}"))) << calls[0].text;
    EXPECT_EQ(calls[1].connector, calls[0].connector);
    EXPECT_EQ(calls[1].serviceName, "VEXOPRINTERBILLINGCOUNTER");
    EXPECT_FALSE(calls[1].flag);
    EXPECT_EQ(calls[1].objectName, "Server");
    EXPECT_EQ(calls[1].object, server.get());
    EXPECT_EQ(calls[1].modules, kModules);

    // The factory makes the registered object's stub from the registration's
    // aggregate: the caller's, or a fresh one.
    auto stub = MakeStub(0, server.get());
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->GetServer(), server);
    EXPECT_EQ(stub->GetId(), 0);
    EXPECT_EQ(stub->GetObjectPointer(), server.get());
    // MakeStub ran once in this row, so the caller's counting broker has made one stub. In the row
    // without brokers the counting aggregate was never handed over, and its count stays 0.
    EXPECT_EQ(counting.broker->stubsMade, row.withBrokers ? 1 : 0);

    TestServer::UnregisterServer();
    EXPECT_EQ(fake::Ops().back(), "UnregisterServerImpl");
    // The static functions have to share one connector: a withdrawal sent through another instance
    // would not concern the one that registered. The snapshot taken before the withdrawal supplies
    // the pointer to compare with.
    EXPECT_EQ(fake::Calls().back().connector, calls[0].connector);
  }
}

// RegisterServer makes a new aggregate, with new brokers, on every call:
// the stubs of two registrations share none.
TEST_F(IServerConnectorTest, EachRegisterServerMakesItsOwnAggregate) {
  auto server = std::make_shared<TestServer>();
  TestServer::RegisterServer(server);
  // Registering again without unregistering adds a second factory and leaves the first in place,
  // so the two registrations are reached as factories 0 and 1.
  TestServer::RegisterServer(server);
  auto first = MakeStub(0, server.get());
  auto second = MakeStub(1, server.get());
  ASSERT_TRUE(first && second);
  for (const auto& stub : {first, second}) {
    ASSERT_TRUE(stub->GetBrokers());
    EXPECT_TRUE(stub->GetBrokers()->vexoprinterbillingcounterBroker);
    EXPECT_TRUE(stub->GetBrokers()->vexoBroker);
  }
  EXPECT_NE(first->GetBrokers(), second->GetBrokers());
  EXPECT_NE(first->GetBrokers()->vexoprinterbillingcounterBroker, second->GetBrokers()->vexoprinterbillingcounterBroker);
  EXPECT_NE(first->GetBrokers()->vexoBroker, second->GetBrokers()->vexoBroker);
  TestServer::UnregisterServer();
}

TEST_F(IServerConnectorTest, TheChecksumIsTheSameForEveryRegistration) {
  // Two separate connectors show that the checksum does not depend on the instance. Each
  // registration records two calls, so of the four, 0 and 2 are the checksums and 1 and 3 the
  // registrations.
  auto connector = std::make_shared<IServerConnector>();
  auto other = std::make_shared<IServerConnector>();
  connector->RegisterServer(std::make_shared<TestServer>(), false, MakeInterfaceBrokers());
  other->RegisterServer(std::make_shared<TestServer>(), true, MakeInterfaceBrokers());
  const auto calls = fake::Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].text, calls[2].text);
  EXPECT_FALSE(calls[1].flag);
  EXPECT_TRUE(calls[3].flag);  // the flag reaches the runtime unchanged
}

TEST_F(IServerConnectorTest, TheFactoryReadsTheServerWhenCalledAndHoldsItsOwnAggregate) {
  auto connector = std::make_shared<IServerConnector>();
  auto first = std::make_shared<TestServer>();
  auto second = std::make_shared<TestServer>();
  auto firstBrokers = testing::MakeCountingBrokers();
  auto secondBrokers = testing::MakeCountingBrokers();

  connector->RegisterServer(first, false, firstBrokers.brokers);
  // A count of 3 would mean that the connector keeps a reference of its own besides the one in the
  // factory.
  EXPECT_EQ(firstBrokers.brokers.use_count(), 2);  // the test and the runtime's factory
  EXPECT_EQ(MakeStub(0, first.get())->GetServer(), first);

  connector->RegisterServer(second, false, secondBrokers.brokers);
  EXPECT_EQ(fake::Ops(), (std::vector<std::string>{"SetProtocolChecksum", "RegisterServerImpl", "SetProtocolChecksum",
                                                   "RegisterServerImpl"}));
  EXPECT_EQ(fake::Calls()[3].object, second.get());
  // Both factories now see the second server; each uses its own aggregate.
  EXPECT_EQ(MakeStub(0, first.get())->GetServer(), second);
  EXPECT_EQ(MakeStub(1, second.get())->GetServer(), second);
  // Factory 0 was called once before the second registration and once after it, which gives 2;
  // factory 1 has been called once so far. The call after UnregisterServer below would raise the
  // second count, so the counts are read here.
  EXPECT_EQ(firstBrokers.broker->stubsMade, 2);
  EXPECT_EQ(secondBrokers.broker->stubsMade, 1);
  // The stubs made above were temporaries and died with their statements, so they hold no
  // reference that could hide one kept by the connector.
  EXPECT_EQ(first.use_count(), 1);  // the connector let go of the first server

  connector->UnregisterServer();
  // A factory the runtime still keeps goes on making stubs after the withdrawal, but they carry an
  // empty server. The connector has cleared its reference, which is why the count on the next line
  // is back to 1.
  EXPECT_FALSE(MakeStub(1, second.get())->GetServer());
  EXPECT_EQ(second.use_count(), 1);

  fake::Reset();  // the runtime drops the factories
  EXPECT_EQ(firstBrokers.brokers.use_count(), 1);
  EXPECT_EQ(secondBrokers.brokers.use_count(), 1);
}

TEST_F(IServerConnectorTest, TheServerIsStoredBeforeTheRuntimeCallsAndClearedAfterWithdrawal) {
  auto connector = std::make_shared<IServerConnector>();
  auto server = std::make_shared<TestServer>();
  std::shared_ptr<IServer> seenAtRegistration;
  std::shared_ptr<IServer> seenAtWithdrawal;
  // The hook runs inside the registration call, when the new factory is already in the list, so
  // the last index is the one being registered. A server stored only after the runtime call would
  // be seen as empty here.
  fake::OnRegister([&](const fake::ConnectorCall& call) {
    seenAtRegistration = MakeStub(fake::Factories().size() - 1, call.object)->GetServer();
  });
  // Runs during the withdrawal. A stub made at that moment must still find its server, so the
  // connector may clear its reference only once the runtime call has returned.
  fake::OnUnregister([&] { seenAtWithdrawal = MakeStub(0, server.get())->GetServer(); });
  connector->RegisterServer(server, false, MakeInterfaceBrokers());
  connector->UnregisterServer();
  EXPECT_EQ(seenAtRegistration, server);
  EXPECT_EQ(seenAtWithdrawal, server);
  EXPECT_FALSE(MakeStub(0, server.get())->GetServer());
}

TEST_F(IServerConnectorTest, AFailedRegistrationKeepsTheNewServer) {
  auto connector = std::make_shared<IServerConnector>();
  auto old = std::make_shared<TestServer>();
  auto rejected = std::make_shared<TestServer>();
  connector->RegisterServer(old, false, MakeInterfaceBrokers());
  // Set after the first registration has gone through, so that only the second one meets the
  // failure.
  fake::OnRegister([](const fake::ConnectorCall&) { throw std::runtime_error("service already published"); });
  auto brokers = MakeInterfaceBrokers();
  EXPECT_THROW(connector->RegisterServer(rejected, false, brokers), std::runtime_error);
  // Factory 0 comes from the successful first registration, yet it now yields the rejected server:
  // the server is stored before the runtime is called, and the exception does not bring the old
  // one back.
  EXPECT_EQ(MakeStub(0, old.get())->GetServer(), rejected);
  connector->UnregisterServer();
}

// The runtime may make a stub (reading the registered server) on its own
// thread while the server process re-registers; every stub sees one of the
// registered servers, whole (a data race here shows under ThreadSanitizer).
TEST_F(IServerConnectorTest, ReRegistrationWhileTheRuntimeMakesStubs) {
  auto connector = std::make_shared<IServerConnector>();
  auto first = std::make_shared<TestServer>();
  auto second = std::make_shared<TestServer>();
  connector->RegisterServer(first, false, MakeInterfaceBrokers());
  // Copied once before the thread starts, so the loop below does not touch the fake's list of
  // factories while the other thread keeps adding to it.
  const auto factory = fake::Factories()[0];
  constexpr int kRounds = 2000;
  std::thread registering([&] {
    // Even rounds register second and odd rounds first, so the server changes on every round,
    // starting with a change away from the first one registered above.
    for (int i = 0; i < kRounds; ++i) connector->RegisterServer(i % 2 ? first : second, false, MakeInterfaceBrokers());
  });
  int unexpected = 0;
  auto connection = RecordingConnection::Make(true);
  for (int i = 0; i < kRounds; ++i) {
    auto stub = std::dynamic_pointer_cast<ServerStub>(factory(first.get(), 0, connection));
    auto seen = stub->GetServer();
    unexpected += (seen == first || seen == second) ? 0 : 1;
  }
  // The thread works on locals of this test by reference, so it has to end before they go out of
  // scope and before the connector is unregistered below.
  registering.join();
  EXPECT_EQ(unexpected, 0);
  connector->UnregisterServer();
}

// The connector does not keep track of whether anything is registered: two withdrawals in a row
// give two runtime calls, and neither one throws.
TEST_F(IServerConnectorTest, UnregisterWithNothingRegisteredStillWithdraws) {
  auto connector = std::make_shared<IServerConnector>();
  connector->UnregisterServer();
  connector->UnregisterServer();
  EXPECT_EQ(fake::Ops(), (std::vector<std::string>{"UnregisterServerImpl", "UnregisterServerImpl"}));
  EXPECT_EQ(fake::Calls()[0].connector, connector.get());
}

// A client end that answers the handshake with `id` and `version`, and every
// other request (the proxy's release) with an empty reply.
std::shared_ptr<RecordingConnection> HandshakePeer(std::int32_t id, const std::string& version) {
  auto connection = RecordingConnection::Make(false);
  const auto reply = Concat({Le32(id), testing::TextBytes(version)});
  // The reply is captured by value because the handler lives on in the connection after this
  // function and its locals are gone.
  connection->onSend = [reply](const RecordingConnection::Stream& request) {
    const auto bytes = testing::Bytes(*request);
    // A request starts with a four-byte object id, a module byte and a four-byte method number, so
    // bytes 5 to 8 hold the method, and method 0 without arguments is the handshake. A release is
    // method 1 with a count behind it, 13 bytes in all, and falls through to the empty reply.
    const bool handshake = bytes.size() == 9 && bytes[5] == 0 && bytes[6] == 0 && bytes[7] == 0 && bytes[8] == 0;
    return RecordingConnection::Reply(handshake ? reply : std::vector<std::uint8_t>{});
  };
  return connection;
}

std::vector<std::string> Prefix(std::vector<std::string> ops, std::size_t n) {
  // Without the min, resize would pad a short list with empty strings: two recorded calls and n =
  // 6 must stay two, so that a failed comparison shows what really happened.
  ops.resize(std::min(n, ops.size()));
  return ops;
}

TEST_F(IServerConnectorTest, ConnectRunsTheHandshakeAndReturnsTheServersProxy) {
  auto connection = HandshakePeer(0, "18.0.0");
  fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
  auto connector = std::make_shared<IServerConnector>();
  auto counting = testing::MakeCountingBrokers();
  kovo::qel::CaptureSink sink;
  auto server = connector->Connect(counting.brokers);

  ASSERT_EQ(fake::Ops(), std::vector<std::string>{"ConnectImpl"});
  EXPECT_EQ(fake::Calls()[0].serviceName, "VEXOPRINTERBILLINGCOUNTER");
  EXPECT_EQ(fake::Calls()[0].text, "");
  EXPECT_EQ(fake::Calls()[0].modules, kModules);

  const auto calls = connection->Calls();
  // Only the first six calls are pinned; what the proxy does on the connection later is left open.
  // Free comes last among them because the proxy is made from the reference in the reply while the
  // reply is still held.
  ASSERT_EQ(Prefix(connection->Ops(), 6),
            (std::vector<std::string>{"Allocate", "Send", "IsServer", "GetOrCreateProxy", "GetModuleId", "Free"}));
  // Four bytes of object id, one of module and four of method number make 9, and all of them are
  // zero in the handshake.
  EXPECT_EQ(calls[0].size, 9);
  EXPECT_EQ(calls[1].stream, calls[0].stream);
  EXPECT_EQ(calls[1].bytes, std::vector<std::uint8_t>(9, 0));
  EXPECT_EQ(calls[1].id, 1);  // waits for the reply
  // The object id under which the proxy is looked up, taken from the first four bytes of the
  // reply.
  EXPECT_EQ(calls[3].id, 0);
  EXPECT_EQ(calls[5].bytes, Concat({Le32(0), testing::TextBytes("18.0.0")}));  // the reply, read to its end
  EXPECT_TRUE(sink.Logs().empty());

  auto* proxy = dynamic_cast<ServerProxy*>(server.get());
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetId(), 0);
  EXPECT_EQ(counting.broker->proxiesMade, 1);  // made by the caller's aggregate
  // The connector kept nothing of the connection: the proxy holds it.
  server.reset();
  fake::Reset();
  EXPECT_EQ(connection.use_count(), 1);
}

TEST_F(IServerConnectorTest, ConnectHandsTheLocationToTheRuntime) {
  auto connection = HandshakePeer(0, "18.0.0");
  fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
  auto connector = std::make_shared<IServerConnector>();
  // This overload passes its location on as given, whereas the form without one sends an empty
  // text, as the test above checks.
  EXPECT_TRUE(connector->Connect("/run/elsewhere", MakeInterfaceBrokers()));
  EXPECT_EQ(fake::Calls()[0].text, "/run/elsewhere");
}

TEST_F(IServerConnectorTest, AnyOtherServerVersionIsLoggedAndTheReferenceStillReturned) {
  struct Row {
    const char* name;
    std::string version;
    bool mismatch;
    std::string shown = {};  // the version as the message shows it, when it differs from `version`
  };
  // Versions are compared as exact text, so 18.0 and a trailing blank both count as different. The
  // last row gives the length 7 explicitly: built from the bare literal, the string would stop at
  // the zero byte and equal the client's version.
  const std::vector<Row> rows = {
      {"same", "18.0.0", false},
      {"older", "17.2.0", true},
      {"empty", "", true},
      {"shorter", "18.0", true},
      {"longer", "18.0.0.1", true},
      {"trailing blank", "18.0.0 ", true},
      // The log takes a C string: a zero byte is shown, not allowed to cut the message.
      {"trailing zero byte", std::string("18.0.0\0", 7), true, "18.0.0\\0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    // An id other than 0 shows that the returned proxy takes its id from the reply and not from a
    // fixed value.
    auto connection = HandshakePeer(3, row.version);
    fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
    std::vector<kovo::qel::Record> logs;
    std::size_t freesWhenLogged = 0;
    // A sink of its own instead of a CaptureSink, because the number of Free calls has to be read
    // at the moment the message arrives; afterwards the order of the two could no longer be told.
    auto previous = kovo::qel::SetSink([&](const kovo::qel::Record& r) {
      if (r.kind != kovo::qel::Record::Kind::kLog) return;
      logs.push_back(r);
      freesWhenLogged = connection->CallsOf("Free").size();
    });
    auto server = std::make_shared<IServerConnector>()->Connect(MakeInterfaceBrokers());
    // Put back before the assertions: a failing ASSERT leaves the test at once, and the sink
    // refers to locals that would then be gone.
    kovo::qel::SetSink(std::move(previous));

    ASSERT_TRUE(server);
    EXPECT_EQ(dynamic_cast<corekit::wirex::IProxy&>(*server).GetId(), 3);
    ASSERT_EQ(logs.size(), row.mismatch ? 1u : 0u);
    if (row.mismatch) {
      // An empty shown means that the version appears as it is. In the row with the empty version
      // both are empty, and the message is expected to read ( != 18.0.0).
      const std::string shown = row.shown.empty() ? row.version : row.shown;
      EXPECT_EQ(logs[0].text, "Server version differs from client version (" + shown + " != 18.0.0)");
      EXPECT_EQ(logs[0].function, "brix::iface::vexoprinterbillingcounter::IServerConnector::Connect");
      EXPECT_EQ(logs[0].component, "VEXOPRINTERBILLINGCOUNTER");
      EXPECT_EQ(logs[0].severity, 1);
      EXPECT_EQ(logs[0].code, 11504);
      EXPECT_EQ(freesWhenLogged, 1u);  // the reply went back before the message was built
    }
  }
}

TEST_F(IServerConnectorTest, ALostHandshakeLogsOnceAndReturnsEmptyWithoutDecoding) {
  auto connection = RecordingConnection::Make(false);
  // An empty pointer means that no reply came at all. A reply stream with no bytes in it is a
  // different case, treated as malformed in a later test.
  connection->onSend = [](const RecordingConnection::Stream&) { return RecordingConnection::Stream(); };
  fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
  auto brokers = MakeInterfaceBrokers();
  kovo::qel::CaptureSink sink;
  EXPECT_FALSE(std::make_shared<IServerConnector>()->Connect(brokers));
  // There is no Free because there is no reply stream to hand back, and no GetOrCreateProxy
  // because nothing was decoded.
  EXPECT_EQ(connection->Ops(), (std::vector<std::string>{"Allocate", "Send"}));
  const auto logs = sink.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].function, "brix::iface::vexoprinterbillingcounter::IServerConnector::Connect");
  EXPECT_EQ(logs[0].text,
            "The connection was lost unexpectedly during the handshake but 'Server.Connect' has a return value!");
  EXPECT_EQ(logs[0].severity, 1);
  EXPECT_EQ(logs[0].code, 11504);
  EXPECT_EQ(brokers.use_count(), 1);
}

TEST_F(IServerConnectorTest, AnUndecodableReferenceStillReadsTheVersionAndHandsTheReplyBack) {
  auto connection = HandshakePeer(4, "17.0.0");
  // A proxy without the IServer interface. Placed under id 4, it is what the connection finds when
  // Connect decodes the reference, so the conversion to a server fails.
  struct NotAServer : corekit::wirex::IProxy {
    int GetId() override { return 4; }
    void IncreaseReferenceCount() override {}
  };
  // Held in a local so that the proxy stays alive under id 4 while Connect runs.
  auto squatter = connection->GetOrCreateProxy(4, [](int, auto) { return std::make_shared<NotAServer>(); });
  connection->ClearCalls();
  fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
  kovo::qel::CaptureSink sink;
  EXPECT_FALSE(std::make_shared<IServerConnector>()->Connect(MakeInterfaceBrokers()));
  EXPECT_EQ(sink.CountText("Failed to decode Server"), 1u);
  // The version text follows the reference in the reply. This second message shows that decoding
  // went on past the failed reference, so one Connect reports both problems and still ends with
  // Free.
  EXPECT_EQ(sink.CountText("Server version differs from client version (17.0.0 != 18.0.0)"), 1u);
  EXPECT_EQ(connection->Ops().back(), "Free");
}

// Whatever the server sends where the handshake reply belongs, Connect
// fails with ConnectError alone, decodes nothing (so no proxy is made or
// released) and hands the reply back.
TEST_F(IServerConnectorTest, AMalformedHandshakeReplyGivesConnectErrorAndNoProxy) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::string why;
  };
  // A reply needs at least 8 bytes, four for the reference and four for the text length, so 0, 4
  // and 7 are too short. From there on the claimed length is set against the bytes left:
  // 2147483647 against 2, or 6 against 5. It is read as signed, so four 0xff bytes show up as -1.
  const std::vector<Row> rows = {
      {"empty", {}, "0 bytes, too short"},
      {"reference alone", Le32(0), "4 bytes, too short"},
      {"version length cut", Concat({Le32(0), {6, 0, 0}}), "7 bytes, too short"},
      {"version claims 0x7fffffff bytes", Concat({Le32(0), Le32(0x7fffffff), {'1', '8'}}),
       "its version text claims 2147483647 bytes, 2 follow"},
      {"negative version length", Concat({Le32(0), Le32(-1)}), "its version text claims -1 bytes, 0 follow"},
      {"version one byte short", Concat({Le32(0), Le32(6), {'1', '8', '.', '0', '.'}}),
       "its version text claims 6 bytes, 5 follow"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    auto connection = RecordingConnection::Make(false);
    connection->onSend = [&](const RecordingConnection::Stream&) {
      return RecordingConnection::Reply(row.reply);
    };
    fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
    auto brokers = MakeInterfaceBrokers();
    kovo::qel::CaptureSink sink;
    // Caught by hand because the message has to be examined. If Connect returns, ADD_FAILURE
    // reports it, and an exception of another type leaves the loop and fails the test.
    try {
      std::make_shared<IServerConnector>()->Connect(brokers);
      ADD_FAILURE() << "no ConnectError";
    } catch (const corekit::wirex::ConnectError& e) {
      EXPECT_NE(std::string(e.what()).find("VEXOPRINTERBILLINGCOUNTER"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("handshake reply is malformed: " + row.why), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(connection->Ops(), (std::vector<std::string>{"Allocate", "Send", "Free"}));
    EXPECT_TRUE(sink.Logs().empty());
    EXPECT_EQ(brokers.use_count(), 1);
  }
}

TEST_F(IServerConnectorTest, AFailureWhereTheHandshakeReplyBelongsGivesConnectError) {
  auto connection = RecordingConnection::Make(false);
  // A RemoteCallError raised in place of the reply is turned into a ConnectError that keeps the
  // original text at its end. Other exceptions from Send are not converted; a later test shows a
  // runtime_error passing through.
  connection->onSend = [](const RecordingConnection::Stream&) -> RecordingConnection::Stream {
    throw corekit::wirex::RemoteCallError("remote call failed: no handshake today");
  };
  fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
  try {
    std::make_shared<IServerConnector>()->Connect(MakeInterfaceBrokers());
    ADD_FAILURE() << "no ConnectError";
  } catch (const corekit::wirex::ConnectError& e) {
    EXPECT_NE(std::string(e.what()).find("the server failed the handshake: remote call failed: no handshake today"),
              std::string::npos)
        << e.what();
  }
}

// The handshake's reply carries the server's reference: its call is marked,
// as get's is. One given up at the thread's scope is a Connect that did not
// finish in time: ConnectError naming the scope, no proxy, no connection.
TEST_F(IServerConnectorTest, TheHandshakeCarriesReferencesAndPastTheScopeGivesConnectError) {
  bool marked = false;
  auto connection = HandshakePeer(0, "18.0.0");
  // Copied before onSend is replaced, so the wrapper can still give the normal handshake answer.
  auto answer = connection->onSend;
  connection->onSend = [&](const RecordingConnection::Stream& request) {
    // Has to be read while the request is being sent, since the mark is gone again once Connect
    // has returned.
    marked = corekit::wirex::ReplyCarriesReferences::Active();
    return answer(request);
  };
  fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
  auto proxy = std::make_shared<IServerConnector>()->Connect(MakeInterfaceBrokers());
  ASSERT_NE(proxy, nullptr);
  // Checked before the proxy is dropped: each further request, such as the release, goes through
  // the same handler and would overwrite the value.
  EXPECT_TRUE(marked);
  EXPECT_FALSE(corekit::wirex::ReplyCarriesReferences::Active());
  proxy.reset();

  auto late = RecordingConnection::Make(false);
  late->onSend = [](const RecordingConnection::Stream&) -> RecordingConnection::Stream {
    // Thrown by hand, so the test does not wait. The 300 and the scope as its source are what the
    // expected message below turns into its limit and the part in brackets.
    throw corekit::wirex::DeadlineExceededError(
        "object 0, module \"vexoprinterbillingcounter\", method 0",
        corekit::wirex::CallDeadline{300, corekit::wirex::CallDeadline::Source::kScope}, true);
  };
  fake::OnConnect([&](const fake::ConnectorCall&) { return late; });
  try {
    std::make_shared<IServerConnector>()->Connect(MakeInterfaceBrokers());
    ADD_FAILURE() << "no ConnectError";
  } catch (const corekit::wirex::ConnectError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot connect to service \"VEXOPRINTERBILLINGCOUNTER\": the server did not answer the handshake "
              "within 300 ms (the thread's ScopedCallDeadline)");
  }
  EXPECT_EQ(late->LiveProxyCount(), 0u);
  // With the fake reset and no proxy left alive, the test's own pointer must be the last one to
  // the connection.
  fake::Reset();
  EXPECT_EQ(late.use_count(), 1);
}

TEST_F(IServerConnectorTest, RuntimeFailuresPassThroughAndReleaseTheAggregate) {
  auto connector = std::make_shared<IServerConnector>();
  auto brokers = MakeInterfaceBrokers();
  // ConnectImpl raises (no server publishes the service).
  EXPECT_THROW(connector->Connect(brokers), corekit::wirex::ConnectError);
  EXPECT_EQ(brokers.use_count(), 1);

  auto connection = RecordingConnection::Make(false);
  connection->onSend = [](const RecordingConnection::Stream&) -> RecordingConnection::Stream {
    throw std::runtime_error("send failed");
  };
  fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
  // The error from Send reaches the caller as it was thrown. Both the aggregate and the connection
  // must be let go on this path too, which the counts of 1 below check.
  EXPECT_THROW(connector->Connect(brokers), std::runtime_error);
  EXPECT_EQ(brokers.use_count(), 1);
  fake::Reset();
  EXPECT_EQ(connection.use_count(), 1);
}

TEST_F(IServerConnectorTest, BothConnectEntryPointsSendTheSameHandshakeOnTheirOwnConnections) {
  std::vector<std::shared_ptr<RecordingConnection>> opened;
  // Opens a new connection for each call and keeps it, so the handshakes can be examined one by
  // one afterwards.
  fake::OnConnect([&](const fake::ConnectorCall&) {
    opened.push_back(HandshakePeer(0, "18.0.0"));
    return opened.back();
  });
  auto counting = testing::MakeCountingBrokers();
  auto a = IServer::Connect();
  auto b = IServer::Connect();
  auto c = IServer::ConnectUsingBrokers(counting.brokers);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a, b);
  // The loop below indexes both opened and calls by position, so a missing connection has to stop
  // the test here.
  ASSERT_EQ(opened.size(), 3u);
  const auto calls = fake::Calls();
  for (std::size_t i = 0; i < opened.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].op, "ConnectImpl");
    // The three static calls go through one shared connector, although each gets a connection of
    // its own.
    EXPECT_EQ(calls[i].connector, calls[0].connector);
    ASSERT_EQ(opened[i]->CallsOf("Send").size(), 1u);
    EXPECT_EQ(opened[i]->CallsOf("Send")[0].bytes, std::vector<std::uint8_t>(9, 0));
  }
  EXPECT_EQ(counting.broker->proxiesMade, 1);  // only the caller's aggregate made c
}

// The seam is the runtime's only while a fake is installed: before and after,
// the runtime itself does the work (here it finds no server to connect to).
TEST(ConnectorOperationsSeam, TheRuntimeDoesTheWorkOutsideAnInstalledFake) {
  // A plain TEST without the fixture, because the fixture would have the fake installed from the
  // start.
  auto connector = std::make_shared<IServerConnector>();
  // Returns the error text so that the checks can tell by its wording who did the work. The fixed
  // text at the end keeps a Connect that succeeds from looking like either of the two.
  const auto failure = [&] {
    try {
      connector->Connect(MakeInterfaceBrokers());
    } catch (const corekit::wirex::ConnectError& e) {
      return std::string(e.what());
    }
    return std::string("no ConnectError");
  };
  EXPECT_EQ(failure().find("fake connector"), std::string::npos) << failure();
  {
    // The block limits the fake's lifetime: leaving it destroys the object and gives the work back
    // to the runtime.
    fake::Installed installed;
    EXPECT_NE(failure().find("fake connector"), std::string::npos) << failure();
    // The streamed failure() above is evaluated only when its check fails, so in a passing run
    // exactly one connect is recorded here.
    EXPECT_EQ(fake::Ops(), std::vector<std::string>{"ConnectImpl"});
  }
  // Kept in a variable because both checks below have to look at the same attempt.
  const std::string after = failure();
  EXPECT_EQ(after.find("fake connector"), std::string::npos) << after;
  EXPECT_NE(after.find("VEXOPRINTERBILLINGCOUNTER"), std::string::npos) << after;
  // The connect made after the block left no trace in the fake, and the call recorded inside the
  // block is gone with it.
  EXPECT_TRUE(fake::Calls().empty());
}

}  // namespace
}  // namespace brix::iface::vexoprinterbillingcounter
