// The sibling family's reference marshaller on both ends of a connection:
// golden bytes, the empty reference, round trips, and ids that stand for
// nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingConnection.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/iface/vexo/CounterServerMarshaller.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBroker.h"
#include "brix/iface/vexo/InterfaceBrokers.h"
#include "kovo/qel/CaptureSink.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::ConnectionHandler;
using brix::corekit::wirex::IProxy;
using brix::corekit::wirex::IStub;
using brix::iface::vexo::CounterServerMarshaller;
using brix::iface::vexo::ICounterServer;
using brix::iface::vexo::InterfaceBroker;
using brix::iface::vexo::InterfaceBrokers;
using brix::testing::Bytes;
using brix::testing::RecordingConnection;
using Byte = std::uint8_t;

// This object is local and is no IProxy, so the client end has no id to write for it. These tests
// compare its identity and never call GetCount through a connection.
struct Counter : ICounterServer {
  std::int64_t GetCount() override { return 42; }
};

// A proxy of some other interface, to occupy an id in a proxy table.
struct OtherProxy : IProxy {
  // OtherProxy does not derive from ICounterServer, so a lookup of id 3 on the client end finds a
  // proxy that cannot be handed out as a counter.
  int GetId() override { return 3; }
  void IncreaseReferenceCount() override {}
};

// A stub of some other interface, to occupy an id in a stub table.
struct OtherStub : IStub {
  // The id matches the {6, 0, 0, 0} row below: the server's table knows the number, but the stub
  // behind it belongs to another interface.
  int GetId() override { return 6; }
  void* GetObjectPointer() override { return nullptr; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) override {
    return nullptr;
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool QueryFlag(std::int32_t) override { return true; }
};

// A broker that counts what it makes, to show the aggregate's broker is used.
struct CountingBroker : InterfaceBroker {
  int proxies = 0;
  int stubs = 0;
  std::shared_ptr<IProxy> makeCounterServerProxy(int id, std::shared_ptr<ConnectionHandler> c,
                                                 std::shared_ptr<InterfaceBrokers> b) override {
    // The counter rises before the base class is called, so an attempt that throws is counted too.
    // A count of zero therefore means this method was not entered at all.
    ++proxies;
    return InterfaceBroker::makeCounterServerProxy(id, std::move(c), std::move(b));
  }
  std::shared_ptr<IStub> makeCounterServerStub(void* o, int id, std::shared_ptr<ConnectionHandler> c,
                                               std::shared_ptr<InterfaceBrokers> b,
                                               std::shared_ptr<ICounterServer> i) override {
    ++stubs;
    return InterfaceBroker::makeCounterServerStub(o, id, std::move(c), std::move(b), std::move(i));
  }
};

std::shared_ptr<ByteStream> Stream(const std::vector<Byte>& bytes) { return RecordingConnection::Reply(bytes); }

// The fixture gives each test both ends of a connection, one complete aggregate and a log sink.
// Tests that need an untouched table make their own connection instead of using server or client.
class CounterServerMarshallerTest : public ::testing::Test {
 protected:
  CounterServerMarshallerTest() {
    auto owned = std::make_unique<CountingBroker>();
    // The raw pointer is taken before the move, because owned is null afterwards. It stays valid
    // as long as brokers keeps this broker in vexoBroker.
    broker = owned.get();
    brokers->vexoBroker = std::move(owned);
  }
  // Dropping the stubs in the destructor covers tests that leave early through a failed ASSERT as
  // well as those that finish.
  ~CounterServerMarshallerTest() override { server->DropStubs(); }

  std::vector<Byte> Encode(const std::shared_ptr<ICounterServer>& reference,
                           const std::shared_ptr<RecordingConnection>& connection) {
    // The stream starts with no content. The refusal tests rely on this when they expect Size() to
    // be 0 after Encode throws.
    auto stream = std::make_shared<ByteStream>(4);
    CounterServerMarshaller::Encode(stream, reference, connection, brokers);
    return Bytes(*stream);
  }

  std::shared_ptr<InterfaceBrokers> brokers = std::make_shared<InterfaceBrokers>();
  CountingBroker* broker = nullptr;  // owned by brokers
  std::shared_ptr<RecordingConnection> server = RecordingConnection::Make(true);
  std::shared_ptr<RecordingConnection> client = RecordingConnection::Make(false);
  kovo::qel::CaptureSink sink;
};

TEST_F(CounterServerMarshallerTest, ServerEndPublishesThroughTheStubTableAndWritesItsId) {
  struct Row {
    int stubId;
    std::vector<Byte> bytes;
  };
  // Ids are written as four bytes, low byte first: 0x01020304 becomes 4, 3, 2, 1, and -2 is
  // 0xFFFFFFFE, so FE comes first. The -2 row also shows that a negative id other than -1 is an
  // ordinary id and not the empty reference.
  for (const Row& row : {Row{1, {1, 0, 0, 0}}, Row{-2, {0xFE, 0xFF, 0xFF, 0xFF}}, Row{0x01020304, {4, 3, 2, 1}}}) {
    SCOPED_TRACE("stub id " + std::to_string(row.stubId));
    // A new connection per row keeps recorded calls and published stubs from one row out of the
    // counts of the next.
    auto connection = RecordingConnection::Make(true);
    connection->nextStubId = row.stubId;
    auto counter = std::make_shared<Counter>();
    EXPECT_EQ(4, CounterServerMarshaller::SizeOf(counter));
    EXPECT_EQ(row.bytes, Encode(counter, connection));
    // Encoding again asks the table again and finds the same stub.
    EXPECT_EQ(row.bytes, Encode(counter, connection));
    const auto asks = connection->CallsOf("GetOrCreateStub");
    ASSERT_EQ(2u, asks.size());
    for (const auto& ask : asks) {
      // The cast compares the address of the interface part of the object, which is what the
      // marshaller passes to the table, and does not depend on how Counter is laid out.
      EXPECT_EQ(static_cast<ICounterServer*>(counter.get()), ask.pointer);
      EXPECT_EQ("CounterServer", ask.text);
    }
    EXPECT_EQ(1u, connection->StubCount());
    // The id decodes on the same end to the very object.
    EXPECT_EQ(counter, CounterServerMarshaller::Decode(Stream(row.bytes), connection, brokers));
    connection->DropStubs();
  }
  // Three rows with two encodings and one decoding each still make three stubs: the second Encode
  // reuses the stub, and Decode finds it without making one.
  EXPECT_EQ(3, broker->stubs);
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_F(CounterServerMarshallerTest, EmptyReferenceIsMinusOneOnBothEnds) {
  const std::vector<Byte> minusOne{0xFF, 0xFF, 0xFF, 0xFF};
  for (const auto& connection : {server, client}) {
    SCOPED_TRACE(connection == server ? "server end" : "client end");
    EXPECT_EQ(4, CounterServerMarshaller::SizeOf(nullptr));
    EXPECT_EQ(minusOne, Encode(nullptr, connection));
    auto stream = Stream(minusOne);
    EXPECT_EQ(nullptr, CounterServerMarshaller::Decode(stream, connection, brokers));
    // The four id bytes are consumed even though the result is empty, so a value that followed in
    // the same stream would be read from its right position.
    EXPECT_EQ(0u, stream->Remaining());
    EXPECT_TRUE(connection->CallsOf("GetOrCreateStub").empty());
    EXPECT_TRUE(connection->CallsOf("GetOrCreateProxy").empty());
  }
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_F(CounterServerMarshallerTest, RoundTripServerToClientAndBack) {
  server->nextStubId = 7;
  auto counter = std::make_shared<Counter>();
  const auto wire = Encode(counter, server);
  ASSERT_EQ((std::vector<Byte>{7, 0, 0, 0}), wire);

  auto stream = Stream(wire);
  auto remote = CounterServerMarshaller::Decode(stream, client, brokers);
  ASSERT_NE(nullptr, remote);
  EXPECT_EQ(0u, stream->Remaining());
  // The decoded reference is not the original object but a proxy that carries the stub's id, 7, as
  // its own.
  auto proxy = std::dynamic_pointer_cast<IProxy>(remote);
  ASSERT_NE(nullptr, proxy);
  EXPECT_EQ(7, proxy->GetId());
  // The same id on the same connection is the same proxy.
  EXPECT_EQ(remote, CounterServerMarshaller::Decode(Stream(wire), client, brokers));
  // Two decodings of id 7 have run by now, and the broker was asked once.
  EXPECT_EQ(1, broker->proxies);

  // The proxy encodes to the same bytes, which the server end decodes to the object.
  const auto back = Encode(remote, client);
  EXPECT_EQ(wire, back);
  EXPECT_EQ(counter, CounterServerMarshaller::Decode(Stream(back), server, brokers));
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_F(CounterServerMarshallerTest, ClientEndRefusesWhatHasNoWireForm) {
  auto other = RecordingConnection::Make(false);
  // An id has meaning on its own connection. This proxy's 9 names an object at the far end of
  // other, and writing it to client could name a different object or none.
  auto foreignProxy = CounterServerMarshaller::Decode(Stream({9, 0, 0, 0}), other, brokers);
  ASSERT_NE(nullptr, foreignProxy);
  struct Row {
    const char* name;
    std::shared_ptr<ICounterServer> reference;
  };
  const Row rows[] = {{"local object", std::make_shared<Counter>()}, {"proxy of another connection", foreignProxy}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stream = std::make_shared<ByteStream>(4);
    EXPECT_THROW(CounterServerMarshaller::Encode(stream, row.reference, client, brokers), std::invalid_argument);
    // A refused Encode leaves the stream without a partial id.
    EXPECT_EQ(0u, stream->Size());
  }
}

TEST_F(CounterServerMarshallerTest, IdThatStandsForNothingLogsOnceAndGivesEmpty) {
  server->AddStub(std::make_shared<OtherStub>(), nullptr, "Other");
  // The local variable keeps the proxy alive for the whole test. The connection's table does not
  // do so by itself: a proxy is released once its last outside holder lets go.
  auto otherProxy = client->GetOrCreateProxy(
      3, [](int, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<IProxy> { return std::make_shared<OtherProxy>(); });
  struct Row {
    const char* name;
    std::shared_ptr<RecordingConnection> connection;
    std::vector<Byte> bytes;
  };
  const Row rows[] = {
      {"server end, unknown id", server, {5, 0, 0, 0}},
      {"server end, stub of another interface", server, {6, 0, 0, 0}},
      {"client end, proxy of another interface", client, {3, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing per row makes the count of one log below belong to this row's Decode.
    sink.Clear();
    auto stream = Stream(row.bytes);
    EXPECT_EQ(nullptr, CounterServerMarshaller::Decode(stream, row.connection, brokers));
    // A failed lookup still consumes the id, just as a successful one does.
    EXPECT_EQ(0u, stream->Remaining());
    const auto logs = sink.Logs();
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ("Failed to decode CounterServer", logs[0].text);
    EXPECT_EQ("VEXO", logs[0].component);
    EXPECT_EQ(1, logs[0].severity);
    EXPECT_EQ(11600, logs[0].code);
    EXPECT_EQ("brix::iface::vexo::CounterServerMarshaller::Decode", logs[0].function);
  }
}

// Where a broker must make or find something, an aggregate without one is
// refused: nothing is made, published or kept. The empty reference needs no
// broker and still passes.
TEST_F(CounterServerMarshallerTest, MissingAggregateIsRefusedWhereABrokerIsNeeded) {
  for (const auto& aggregate : {std::shared_ptr<InterfaceBrokers>(), std::make_shared<InterfaceBrokers>()}) {
    SCOPED_TRACE(aggregate ? "aggregate without broker" : "empty aggregate");
    auto clientEnd = RecordingConnection::Make(false);
    // The client end has no proxy for id 2 yet, so one would have to be made, and that needs a
    // broker.
    EXPECT_THROW(CounterServerMarshaller::Decode(Stream({2, 0, 0, 0}), clientEnd, aggregate), std::invalid_argument);
    EXPECT_EQ(nullptr, CounterServerMarshaller::Decode(Stream({0xFF, 0xFF, 0xFF, 0xFF}), clientEnd, aggregate));

    auto serverEnd = RecordingConnection::Make(true);
    auto counter = std::make_shared<Counter>();
    auto stream = std::make_shared<ByteStream>(4);
    EXPECT_THROW(CounterServerMarshaller::Encode(stream, counter, serverEnd, aggregate), std::invalid_argument);
    EXPECT_EQ(0u, stream->Size());
    EXPECT_EQ(0u, serverEnd->StubCount());
    // The refused Encode left this stream empty, so the same stream can show that the empty
    // reference writes exactly four bytes.
    CounterServerMarshaller::Encode(stream, nullptr, serverEnd, aggregate);
    EXPECT_EQ(Bytes(*stream), (std::vector<Byte>{0xFF, 0xFF, 0xFF, 0xFF}));

    // A stub published through a complete aggregate is not found through this one.
    server->nextStubId = 4;
    // The helper encodes with the fixture's complete brokers, so the stub exists and its id is
    // valid. The Decode that follows fails on the aggregate alone.
    const auto wire = Encode(counter, server);
    EXPECT_THROW(CounterServerMarshaller::Decode(Stream(wire), server, aggregate), std::invalid_argument);
    // Without this, the second pass would start with the first pass's stub still published on
    // server.
    server->DropStubs();
  }
  // Stubs are left out of this check because the helper's Encode makes them through the complete
  // broker in both passes.
  EXPECT_EQ(0, broker->proxies);
  EXPECT_TRUE(sink.Logs().empty());
}

}  // namespace
