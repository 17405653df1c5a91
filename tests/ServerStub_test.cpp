/*
 * Drives a server-side stub against a recording fake connection: encoded requests go into Receive,
 * and the tests compare the reply bytes, the order of connection calls, the log entries and the
 * reference count. Method 0 answers with a stub id and a version, 1 lowers the count through the
 * connection, 2 asks the server for a counter, and the other ids tried are logged and get no
 * reply. The connection's table owns the stub while the stub owns the connection, so stubs have to
 * be dropped explicitly. Constructing a stub already makes a connection call, so recorded calls
 * are cleared before the step under test.
 */
#include "vexoprinterbillingcounterstub/ServerStub.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingConnection.h"
#include "ServerDoubles.h"
#include "brix/corekit/wirex/StringMarshaller.h"
#include "brix/iface/vexo/CounterServerMarshaller.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "kovo/qel/CaptureSink.h"

namespace brix::iface::vexoprinterbillingcounter {
namespace {

using corekit::wirex::ByteStream;
using testing::Bytes;
using testing::Concat;
using testing::Le32;
using testing::RecordingConnection;
using testing::StreamOf;
using testing::TestServer;

constexpr int kStubId = 7;

// A request as the runtime hands it to Receive: positioned after the object id.
std::shared_ptr<ByteStream> Request(std::uint8_t module, const std::vector<std::uint8_t>& methodAndArguments) {
  // Full layout is a 4-byte little-endian object id, one module byte, the method id and then its
  // arguments. Reading 4 bytes moves the position past the object id, so Receive starts at the
  // module byte.
  auto stream = StreamOf(Concat({Le32(kStubId), {module}, methodAndArguments}));
  stream->Read(4);
  return stream;
}

// Counts only entries that match in function, text, component, severity and code together. Callers
// pair it with the total number of logs, so an entry that differs in one field shows up as a
// mismatch between the two numbers.
std::size_t FatalEntries(const kovo::qel::CaptureSink& sink, const std::string& function, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : sink.Logs())
    n += (r.function == function && r.text == text && r.component == "VEXOPRINTERBILLINGCOUNTER" && r.severity == 1 &&
          r.code == 11504)
             ? 1
             : 0;
  return n;
}

// A stub published on a server-end fake connection as the runtime would hold
// it (in the connection's table under the server's address and "Server").
struct StubFixture : ::testing::Test {
  std::shared_ptr<RecordingConnection> connection;
  std::shared_ptr<TestServer> server;
  testing::CountingBrokers counting;
  std::shared_ptr<ServerStub> stub;

  void SetUp() override { Fresh(); }
  // Breaks the ownership cycle between the connection's table and the stub; without it both would
  // outlive the test.
  void TearDown() override { connection->DropStubs(); }
  // A new connection, server, aggregate and stub (for tables of cases).
  void Fresh() {
    // The old stub and the old connection's table must let go before the connection pointer is
    // replaced, since afterwards nothing here could reach that table to break the cycle.
    stub.reset();
    if (connection) connection->DropStubs();
    connection = RecordingConnection::Make(true);
    server = std::make_shared<TestServer>();
    counting = testing::MakeCountingBrokers();
    stub = std::make_shared<ServerStub>(server.get(), kStubId, connection, counting.brokers, server);
    connection->AddStub(stub, server.get(), "Server");
    // Construction looks up the module id on the connection; clearing that away lets the tests
    // index recorded calls from 0.
    connection->ClearCalls();
  }
};

TEST_F(StubFixture, ConstructionKeepsWhatItWasGivenAndAsksTheModuleOnce) {
  auto fresh = RecordingConnection::Make(true);
  fresh->modules["vexoprinterbillingcounter"] = 9;
  // An unrelated int shows that the object pointer is kept as given and is not derived from the
  // server, which is passed separately.
  int object = 0;
  ServerStub made(&object, -5, fresh, counting.brokers, server);
  EXPECT_EQ(made.GetId(), -5);
  EXPECT_EQ(made.GetObjectPointer(), &object);
  EXPECT_EQ(made.GetServer(), server);
  for (std::int32_t flag : {0, 1, -1, INT_MIN, INT_MAX}) EXPECT_TRUE(made.QueryFlag(flag)) << flag;
  ASSERT_EQ(fresh->CallsOf("GetModuleId").size(), 1u);
  EXPECT_EQ(fresh->CallsOf("GetModuleId")[0].text, "vexoprinterbillingcounter");
  // Lowering by 0 reads the count without changing it, so this checks that a new stub starts at 1.
  EXPECT_EQ(made.DecreaseReferenceCount(0), 1);
}

TEST(ServerStubConstruction, AFailingModuleLookupFailsConstructionAndReleasesEverything) {
  auto connection = RecordingConnection::Make(true);
  // With no modules registered the lookup throws inside the constructor. The use counts of 1 below
  // then prove that the members already set up gave back their shares.
  connection->modules.clear();
  auto server = std::make_shared<TestServer>();
  auto brokers = MakeInterfaceBrokers();
  EXPECT_THROW(std::make_shared<ServerStub>(nullptr, 1, connection, brokers, server), std::invalid_argument);
  EXPECT_EQ(server.use_count(), 1);
  EXPECT_EQ(brokers.use_count(), 1);
  EXPECT_EQ(connection.use_count(), 1);
}

// Each step either raises the count or lowers it by `count` and checks the
// returned value and whether that one call wrote the negative-count entry.
struct CountStep {
  bool increase;
  // Both count and expected are ignored when increase is true, because raising the count is not
  // checked for a return value; a later lowering reveals its effect.
  int count;
  int expected;
  bool logs;
};
struct CountRow {
  const char* name;
  std::vector<CountStep> steps;
};

TEST(ServerStubCount, SequencesGiveExactValuesAndLogEveryNegativeResult) {
  const CountStep up{true, 0, 0, false};
  // Each row starts from a new stub with count 1, so 1 + 2 raises - 3 gives 0. Negative arguments
  // raise: 1 - (-2) = 3. Results outside int stop at the limit: 1 - INT_MIN would be INT_MAX + 2
  // and becomes INT_MAX. 1 - INT_MAX still fits, but taking INT_MAX away again does not and gives
  // INT_MIN. Zero is not negative and writes no entry.
  const std::vector<CountRow> rows = {
      {"two raises then 3 reaches 0", {up, up, {false, 3, 0, false}}},
      {"2 on a new stub goes negative, and stays reported", {{false, 2, -1, true}, {false, 0, -1, true}}},
      {"negative count raises", {{false, -2, 3, false}}},
      {"0 leaves it", {{false, 0, 1, false}, {false, 0, 1, false}}},
      {"back from negative", {{false, 3, -2, true}, {false, -2, 0, false}}},
      {"INT_MIN saturates at the maximum", {{false, INT_MIN, INT_MAX, false}, up, {false, 0, INT_MAX, false}}},
      {"raise at the maximum stays there", {{false, -(INT_MAX - 1), INT_MAX, false}, up, {false, 1, INT_MAX - 1, false}}},
      {"INT_MAX is exact once", {{false, INT_MAX, 1 - INT_MAX, true}}},
      {"then saturates at the minimum", {{false, INT_MAX, 1 - INT_MAX, true}, {false, INT_MAX, INT_MIN, true}}},
      {"minimum then a lowering by INT_MIN gives 0",
       {{false, INT_MAX, 1 - INT_MAX, true}, {false, INT_MAX, INT_MIN, true}, {false, INT_MIN, 0, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto connection = RecordingConnection::Make(true);
    ServerStub stub(nullptr, 1, connection, nullptr, nullptr);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const CountStep& step = row.steps[i];
      // A new sink for each step ties the entries to that one call, which matters because a count
      // that stays negative is reported again even when lowered by 0.
      kovo::qel::CaptureSink sink;
      if (step.increase) {
        stub.IncreaseReferenceCount();
      } else {
        EXPECT_EQ(stub.DecreaseReferenceCount(step.count), step.expected);
      }
      EXPECT_EQ(sink.Logs().size(), step.logs ? 1u : 0u);
      EXPECT_EQ(FatalEntries(sink, "brix::iface::vexoprinterbillingcounter::ServerStub::DecreaseReferenceCount",
                             "Negative reference count"),
                step.logs ? 1u : 0u);
    }
  }
}

TEST_F(StubFixture, HandshakeRepliesWithThePublishingStubsIdThenTheVersion) {
  auto request = Request(0, Le32(0));
  auto reply = stub->Receive(request, connection);
  ASSERT_TRUE(reply);
  // The id is 7 because the fixture registered this stub under the server's address and "Server",
  // and the reply takes the id from that lookup.
  const std::vector<std::uint8_t> expected = Concat({Le32(kStubId), testing::TextBytes("18.0.0")});
  EXPECT_EQ(Bytes(*reply), expected);

  const auto calls = connection->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "Allocate");
  EXPECT_EQ(calls[0].size, 4 + corekit::wirex::StringMarshaller::SizeOf("18.0.0"));
  EXPECT_EQ(calls[0].stream, reply.get());
  // The request goes back after the reply is allocated, before it is written.
  EXPECT_EQ(calls[1].op, "Free");
  EXPECT_EQ(calls[1].stream, request.get());
  // Size 0 at the moment of the Free call shows the reply was still empty then. The id lookup
  // therefore also comes after Free, as the first two calls are already accounted for.
  EXPECT_EQ(calls[1].lastAllocatedSize, 0u);
  ASSERT_EQ(connection->CallsOf("GetOrCreateStub").size(), 1u);
  EXPECT_EQ(connection->CallsOf("GetOrCreateStub")[0].pointer, server.get());
  EXPECT_EQ(connection->CallsOf("GetOrCreateStub")[0].text, "Server");
  EXPECT_EQ(connection->CallsOf("Allocate").size(), 1u);
  EXPECT_EQ(connection->CallsOf("Free").size(), 1u);
}

TEST_F(StubFixture, ReleasePassesTheCountToTheRuntimeAndRepliesWithNoContent) {
  struct Row {
    int count;
    int raises;
    bool dropped;
  };
  // With two raises the count is 1 + 2 = 3, so releasing 3 reaches 0 and the table drops the stub.
  // Releasing 0 leaves the count at 1 and the stub stays registered.
  for (const Row row : {Row{3, 2, true}, Row{0, 0, false}}) {
    SCOPED_TRACE("count " + std::to_string(row.count));
    Fresh();
    for (int i = 0; i < row.raises; ++i) stub->IncreaseReferenceCount();
    auto request = Request(0, Concat({Le32(1), Le32(row.count)}));
    auto reply = stub->Receive(request, connection);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Size(), 0u);

    const auto calls = connection->Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, "DecreaseStubReferenceCount");
    EXPECT_EQ(calls[0].pointer, stub.get());
    // For this recorded call the id field carries the count that was passed, not a stub id.
    EXPECT_EQ(calls[0].id, row.count);
    EXPECT_EQ(calls[0].text, "Server");
    EXPECT_EQ(calls[1].op, "Allocate");
    EXPECT_EQ(calls[1].size, 0);
    EXPECT_EQ(calls[2].op, "Free");
    EXPECT_EQ(calls[2].stream, request.get());
    EXPECT_EQ(connection->StubCount(), row.dropped ? 0u : 1u);
  }
}

TEST_F(StubFixture, AStubDroppedByItsOwnReleaseStillAnswers) {
  // Only the table and the caller's temporary own the stub; the release
  // drops it from the table in the middle of Receive.
  std::weak_ptr<ServerStub> weak = stub;
  stub.reset();
  // Keep this as one expression: the pointer returned by GetStub lives until the end of the
  // statement and holds the stub alive while Receive finishes. Stored in a variable, it would stop
  // the weak pointer from expiring. The count goes from 1 to 0 here.
  auto reply = connection->GetStub(kStubId)->Receive(Request(0, Concat({Le32(1), Le32(1)})), connection);
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Size(), 0u);
  EXPECT_EQ(connection->Ops(),
            (std::vector<std::string>{"GetStub", "DecreaseStubReferenceCount", "Allocate", "Free"}));
}

TEST_F(StubFixture, GetHandsTheRequestBackFirstAndRepliesWithTheSiblingForm) {
  struct Row {
    const char* name;
    std::shared_ptr<vexo::ICounterServer> result;
  };
  for (const Row& row : {Row{"counter", std::make_shared<testing::TestCounter>(42)}, Row{"empty", nullptr}}) {
    SCOPED_TRACE(row.name);
    Fresh();
    connection->nextStubId = 30;
    std::vector<std::string> opsWhenGetRan;
    // Copies the connection's history at the moment the server is called. Seeing only Free proves
    // the request was returned before the server ran and the reply was allocated afterwards.
    server->onGet = [&] {
      opsWhenGetRan = connection->Ops();
      return row.result;
    };
    auto request = Request(0, Le32(2));
    auto reply = stub->Receive(request, connection);
    ASSERT_TRUE(reply);
    EXPECT_EQ(server->getCalls, 1);
    EXPECT_EQ(opsWhenGetRan, std::vector<std::string>{"Free"});
    EXPECT_EQ(connection->CallsOf("Free")[0].stream, request.get());
    ASSERT_EQ(connection->CallsOf("Allocate").size(), 1u);
    EXPECT_EQ(connection->CallsOf("Allocate")[0].size, vexo::CounterServerMarshaller::SizeOf(row.result));

    // What the sibling marshaller writes for the same result on this
    // connection (the counter is published once, so its id repeats).
    auto expected = std::make_shared<ByteStream>();
    // Has to run after Receive and after the call checks, because it uses the same connection and
    // would otherwise publish the counter itself and add to the recorded calls.
    vexo::CounterServerMarshaller::Encode(expected, row.result, connection, counting.brokers);
    EXPECT_EQ(Bytes(*reply), Bytes(*expected));
    // An empty result also takes 4 bytes, so the reply has the same length with or without a
    // counter.
    EXPECT_EQ(reply->Size(), 4u);
    // The counter stub was made by the stub's own aggregate.
    EXPECT_EQ(counting.vexoBroker->stubsMade, row.result ? 1 : 0);
  }
}

TEST_F(StubFixture, UnsupportedMethodsWriteOneEntryAndTouchNothing) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> method;
  };
  // The method id must be read as a full little-endian 32-bit value. Taking only the low byte
  // would turn 256 into 0, the handshake, and reading 00 00 00 02 as big-endian would turn it into
  // 2, the get call.
  const std::vector<Row> rows = {
      {"3", Le32(3)},
      {"-1", Le32(-1)},
      {"256", Le32(256)},
      {"bytes 00 00 00 02", {0x00, 0x00, 0x00, 0x02}},
      {"INT_MIN", Le32(INT_MIN)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    connection->ClearCalls();
    kovo::qel::CaptureSink sink;
    auto reply = stub->Receive(Request(0, row.method), connection);
    EXPECT_FALSE(reply);
    EXPECT_EQ(sink.Logs().size(), 1u);
    EXPECT_EQ(FatalEntries(sink, "brix::iface::vexoprinterbillingcounter::ServerStub::Receive", "Unsupported method"),
              1u);
    // No Free is recorded either, so on this path the request is not handed back through the
    // connection.
    EXPECT_TRUE(connection->Calls().empty());
    EXPECT_EQ(server->getCalls, 0);
  }
}

TEST(ServerStubReceive, TheModuleByteMakesNoDifference) {
  struct Method {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Method> methods = {{"handshake", Le32(0)},
                                       {"release", Concat({Le32(1), Le32(0)})},
                                       {"get", Le32(2)},
                                       {"unsupported", Le32(3)}};
  struct Outcome {
    bool replied;
    std::vector<std::uint8_t> reply;
    std::vector<std::string> ops;
    std::size_t logs;
  };
  // Builds a new connection, server and stub for each run, so ids and counts start equal and any
  // difference between two outcomes can only come from the module byte.
  auto run = [](const std::vector<std::uint8_t>& method, std::uint8_t module) {
    auto connection = RecordingConnection::Make(true);
    auto server = std::make_shared<TestServer>();
    server->result = std::make_shared<testing::TestCounter>(1);
    testing::DropStubsAtEnd dropStubs(connection);
    auto stub = std::make_shared<ServerStub>(server.get(), kStubId, connection, MakeInterfaceBrokers(), server);
    connection->AddStub(stub, server.get(), "Server");
    connection->ClearCalls();
    kovo::qel::CaptureSink sink;
    auto reply = stub->Receive(Request(module, method), connection);
    return Outcome{reply != nullptr, reply ? Bytes(*reply) : std::vector<std::uint8_t>{}, connection->Ops(),
                   sink.Logs().size()};
  };
  for (const auto& method : methods) {
    const Outcome base = run(method.bytes, 0);
    for (std::uint8_t module : {std::uint8_t{1}, std::uint8_t{0x2A}, std::uint8_t{0xFF}}) {
      SCOPED_TRACE(std::string(method.name) + " with module " + std::to_string(module));
      const Outcome other = run(method.bytes, module);
      EXPECT_EQ(other.replied, base.replied);
      EXPECT_EQ(other.reply, base.reply);
      EXPECT_EQ(other.ops, base.ops);
      EXPECT_EQ(other.logs, base.logs);
    }
  }
}

// A stub made after its registration was withdrawn holds no server: the
// handshake and get both refuse it with std::invalid_argument instead of
// calling through nothing, and get still hands the request back first.
TEST(ServerStubReceive, AStubWithoutAServerRefusesTheHandshakeAndGet) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> method;
    std::vector<std::string> ops;
  };
  // The handshake allocates its reply before returning the request, so both calls are recorded
  // when it throws. Get returns the request first and throws before a reply exists.
  const std::vector<Row> rows = {
      {"handshake", Le32(0), {"Allocate", "Free"}},
      {"get", Le32(2), {"Free"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto connection = RecordingConnection::Make(true);
    // A stub on the stack is enough here, since neither method needs shared ownership of the stub;
    // a release would.
    ServerStub stub(nullptr, kStubId, connection, MakeInterfaceBrokers(), nullptr);
    connection->ClearCalls();
    kovo::qel::CaptureSink sink;
    auto request = Request(0, row.method);
    EXPECT_THROW(stub.Receive(request, connection), std::invalid_argument);
    EXPECT_EQ(connection->Ops(), row.ops);
    EXPECT_EQ(connection->CallsOf("Free").at(0).stream, request.get());
    EXPECT_EQ(connection->StubCount(), 0u);
    EXPECT_TRUE(sink.Logs().empty());
  }
}

TEST_F(StubFixture, AnExceptionFromGetPassesThroughAfterTheRequestWentBack) {
  server->onGet = []() -> std::shared_ptr<vexo::ICounterServer> { throw std::runtime_error("implementation failed"); };
  auto request = Request(0, Le32(2));
  EXPECT_THROW(stub->Receive(request, connection), std::runtime_error);
  // No Allocate appears because the reply is only created once the server has returned. The use
  // count of 1 below shows that nothing kept a share of the request after the throw.
  EXPECT_EQ(connection->Ops(), std::vector<std::string>{"Free"});
  EXPECT_EQ(request.use_count(), 1);
}

TEST_F(StubFixture, ReleaseReferencesUsesTheStubsOwnConnection) {
  // Makes the fake record the decrease without calling the stub back, which separates asking the
  // runtime from the actual change of the count.
  connection->forwardDecrease = false;
  auto other = RecordingConnection::Make(true);
  stub->ReleaseReferences(4);
  const auto decreases = connection->CallsOf("DecreaseStubReferenceCount");
  ASSERT_EQ(decreases.size(), 1u);
  EXPECT_EQ(decreases[0].pointer, stub.get());
  EXPECT_EQ(decreases[0].id, 4);
  EXPECT_EQ(decreases[0].text, "Server");
  // The count falls only when the runtime calls back.
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 1);

  // A release message arriving with another connection argument still goes
  // to the stub's own connection.
  stub->Receive(Request(0, Concat({Le32(1), Le32(2)})), other);
  EXPECT_EQ(connection->CallsOf("DecreaseStubReferenceCount").size(), 2u);
  EXPECT_TRUE(other->CallsOf("DecreaseStubReferenceCount").empty());
}

TEST(ServerStubRelease, AnUnownedStubRaisesBadWeakPtrBeforeTheRuntimeIsCalled) {
  auto connection = RecordingConnection::Make(true);
  auto server = std::make_shared<TestServer>();
  ServerStub unowned(server.get(), 3, connection, MakeInterfaceBrokers(), server);
  connection->ClearCalls();
  // The stub has to be owned by a shared_ptr before it can pass itself to the connection. The
  // exception comes before any connection call, so in the Receive case below the request is not
  // handed back either.
  EXPECT_THROW(unowned.ReleaseReferences(1), std::bad_weak_ptr);
  EXPECT_THROW(unowned.Receive(Request(0, Concat({Le32(1), Le32(1)})), connection), std::bad_weak_ptr);
  EXPECT_TRUE(connection->Calls().empty());
}

TEST(ServerStubLifetime, DestructionReleasesBrokersThenConnectionThenServer) {
  auto notes = std::make_shared<testing::DeathNotes>();
  struct NotingConnection : RecordingConnection {
    explicit NotingConnection(std::shared_ptr<testing::DeathNotes> n) : RecordingConnection(true), notes(std::move(n)) {}
    ~NotingConnection() override { notes->Note("connection"); }
    std::shared_ptr<testing::DeathNotes> notes;
  };
  // The stub must end up as sole owner for the order to be visible: the brokers are moved in, the
  // connection is a temporary and the local server pointer is reset. A share kept here would delay
  // that object's note past the check.
  auto counting = testing::MakeCountingBrokers(notes);
  auto server = std::make_shared<TestServer>(notes, "server");
  auto stub = std::make_shared<ServerStub>(server.get(), 1, std::make_shared<NotingConnection>(notes),
                                           std::move(counting.brokers), server);
  server.reset();
  {
    kovo::qel::CaptureSink sink;
    // Brings the count to 1 - 5 = -4, which writes an entry; the sink is cleared next so that only
    // what destruction writes would remain.
    stub->DecreaseReferenceCount(5);  // a negative count is not reported again at destruction
    sink.Clear();
    stub.reset();
    EXPECT_TRUE(sink.Records().empty());
  }
  EXPECT_EQ(notes->Names(),
            (std::vector<std::string>{"component broker", "vexo broker", "connection", "server"}));
}

}  // namespace
}  // namespace brix::iface::vexoprinterbillingcounter
