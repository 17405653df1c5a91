/*
 * Checks how an IServer reference turns into a four-byte id and back, against a recording
 * connection made as either the server end or the client end. A server-end encode gets a stub for
 * the object from the connection and writes its id, and a decode finds that stub again; a
 * client-end encode writes the proxy's own id, and a decode gets or creates the proxy. One table
 * of golden ids feeds the encode and decode tests. The server-end tests declare a DropStubsAtEnd
 * right after the connection, because a stub holds its connection and the two would otherwise keep
 * each other alive. Failed decodes are judged by the captured log, refused encodes by the
 * exception and the untouched stream.
 */
#include "brix/iface/vexoprinterbillingcounter/ServerMarshaller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingConnection.h"
#include "ServerDoubles.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "kovo/qel/CaptureSink.h"
#include "vexoprinterbillingcounterproxy/ServerProxy.h"
#include "vexoprinterbillingcounterstub/ServerStub.h"

namespace brix::iface::vexoprinterbillingcounter {
namespace {

using corekit::wirex::ByteStream;
using corekit::wirex::IProxy;
using testing::Bytes;
using testing::Le32;
using testing::RecordingConnection;
using testing::StreamOf;
using testing::TestServer;

// A client proxy that is not an IServer.
class OtherProxy : public IProxy {
 public:
  explicit OtherProxy(int id) : id_(id) {}
  int GetId() override { return id_; }
  void IncreaseReferenceCount() override {}

 private:
  int id_;
};

// An entry counts when its text, function, component, severity and code are all as expected; one
// differing field leaves it out. A caller that wants no other entry must also compare the size of
// the whole log.
std::size_t DecodeFailures(const kovo::qel::CaptureSink& sink) {
  std::size_t n = 0;
  for (const auto& r : sink.Logs())
    n += (r.text == "Failed to decode Server" &&
          r.function == "brix::iface::vexoprinterbillingcounter::ServerMarshaller::Decode" &&
          r.component == "VEXOPRINTERBILLINGCOUNTER" && r.severity == 1 && r.code == 11504)
             ? 1
             : 0;
  return n;
}

struct GoldenId {
  std::int32_t id;
  std::vector<std::uint8_t> bytes;
};
// Ids go out low byte first and negative ones in two's complement: 0x12345678 becomes 78 56 34 12,
// and -2 becomes FE FF FF FF. Zero is in the table because it is an ordinary id here, not a mark
// for an empty reference.
const std::vector<GoldenId> kGolden = {
    {1, {0x01, 0x00, 0x00, 0x00}},
    {-2, {0xFE, 0xFF, 0xFF, 0xFF}},
    {0, {0x00, 0x00, 0x00, 0x00}},
    {0x12345678, {0x78, 0x56, 0x34, 0x12}},
};

TEST(ServerMarshaller, SizeOfIsFourForEveryReference) {
  auto proxy = std::dynamic_pointer_cast<IServer>(
      InterfaceBroker().makeServerProxy(3, RecordingConnection::Make(false), MakeInterfaceBrokers()));
  // The size does not depend on the reference, so even the empty one reports 4, although Encode
  // refuses to write it.
  for (const auto& reference : {std::shared_ptr<IServer>(), std::shared_ptr<IServer>(std::make_shared<TestServer>()),
                                proxy}) {
    EXPECT_EQ(ServerMarshaller::SizeOf(reference), 4);
  }
}

TEST(ServerMarshaller, ServerEndEncodesThePublishingStubsIdAfterWhatIsThere) {
  for (const auto& row : kGolden) {
    SCOPED_TRACE(row.id);
    auto connection = RecordingConnection::Make(true);
    testing::DropStubsAtEnd dropStubs(connection);
    // Fixes the id that the connection gives to the next stub, so that the bytes can be compared
    // with the golden row.
    connection->nextStubId = row.id;
    auto server = std::make_shared<TestServer>();
    // The stream already holds one byte, so an encode that started over at the front instead of
    // appending would lose 0xAA.
    auto stream = StreamOf({0xAA});
    ServerMarshaller::Encode(stream, server, connection, MakeInterfaceBrokers());
    EXPECT_EQ(Bytes(*stream), (std::vector<std::uint8_t>{0xAA, row.bytes[0], row.bytes[1], row.bytes[2], row.bytes[3]}));
    // The new stub publishes the very object.
    auto stub = std::dynamic_pointer_cast<ServerStub>(connection->GetStub(row.id));
    // The stub is looked up by the id just written, which shows that the bytes name a stub the
    // connection really knows.
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->GetServer(), server);
    EXPECT_EQ(stub->GetObjectPointer(), server.get());
  }
}

TEST(ServerMarshaller, ServerEndAsksTheRuntimeEveryTime) {
  auto connection = RecordingConnection::Make(true);
  testing::DropStubsAtEnd dropStubs(connection);
  connection->nextStubId = 40;
  auto server = std::make_shared<TestServer>();
  auto counting = testing::MakeCountingBrokers();
  // Both passes encode the same object, so the second finds the stub of the first and writes 40
  // again instead of a new id.
  for (int i = 0; i < 2; ++i) {
    auto stream = std::make_shared<ByteStream>();
    ServerMarshaller::Encode(stream, server, connection, counting.brokers);
    EXPECT_EQ(Bytes(*stream), Le32(40));
  }
  // Two calls are expected although one stub exists: the marshaller keeps no memory of its own,
  // and the raise for the second reference depends on the runtime being asked again.
  const auto asked = connection->CallsOf("GetOrCreateStub");
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& call : asked) {
    EXPECT_EQ(call.pointer, server.get());
    EXPECT_EQ(call.text, "Server");
  }
  // The aggregate's own broker made the stub, once; the runtime raised the
  // existing stub for the second encode.
  EXPECT_EQ(counting.broker->stubsMade, 1);
  auto stub = connection->GetStub(40);
  // Taking off zero reads the count without changing it. It is 2: one from making the stub and one
  // from the raise of the second encode.
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 2);
}

TEST(ServerMarshaller, ClientEndEncodesTheProxysId) {
  for (const auto& row : kGolden) {
    SCOPED_TRACE(row.id);
    auto connection = RecordingConnection::Make(false);
    auto proxy =
        std::dynamic_pointer_cast<IServer>(InterfaceBroker().makeServerProxy(row.id, connection, MakeInterfaceBrokers()));
    ASSERT_TRUE(proxy);
    auto stream = std::make_shared<ByteStream>();
    // The aggregate is null on purpose: a client-end encode takes the id from the proxy itself and
    // needs no broker.
    ServerMarshaller::Encode(stream, proxy, connection, nullptr);
    EXPECT_EQ(Bytes(*stream), row.bytes);
    // Asking for a stub here would publish the proxy as if it were a local object, and the server
    // would get an id it does not know.
    EXPECT_TRUE(connection->CallsOf("GetOrCreateStub").empty());
  }
}

TEST(ServerMarshaller, DecodeReadsExactlyFourBytesOnBothEnds) {
  for (const auto& row : kGolden) {
    SCOPED_TRACE(row.id);
    {
      auto connection = RecordingConnection::Make(true);
      testing::DropStubsAtEnd dropStubs(connection);
      auto server = std::make_shared<TestServer>();
      // The stub is registered under the row's id, so the decode has to reassemble the four bytes
      // correctly to find it.
      connection->AddStub(std::make_shared<ServerStub>(server.get(), row.id, connection, MakeInterfaceBrokers(), server),
                          server.get(), "Server");
      auto bytes = row.bytes;
      // A byte after the id belongs to whatever follows in the message. The position of 4 checked
      // below shows that the decode leaves it unread.
      bytes.push_back(0x99);
      auto stream = StreamOf(bytes);
      kovo::qel::CaptureSink sink;
      // On the server end the decode gives back the implementation itself, not a wrapper around
      // it.
      EXPECT_EQ(ServerMarshaller::Decode(stream, connection, MakeInterfaceBrokers()), server);
      EXPECT_EQ(stream->ReadPosition(), 4u);
      EXPECT_TRUE(sink.Logs().empty());
      // The id is read before the connection is asked which end it is.
      EXPECT_EQ(connection->Ops(), (std::vector<std::string>{"GetModuleId", "IsServer", "GetStub"}));
    }
    {
      auto connection = RecordingConnection::Make(false);
      auto bytes = row.bytes;
      bytes.push_back(0x99);
      auto stream = StreamOf(bytes);
      auto counting = testing::MakeCountingBrokers();
      auto decoded = ServerMarshaller::Decode(stream, connection, counting.brokers);
      EXPECT_EQ(stream->ReadPosition(), 4u);
      // The cast tells the component's real proxy from any other IServer that a decode could
      // return.
      auto* proxy = dynamic_cast<ServerProxy*>(decoded.get());
      ASSERT_NE(proxy, nullptr);
      EXPECT_EQ(proxy->GetId(), row.id);
      // The count belongs to the broker in the aggregate passed in, so it shows that the proxy was
      // made there and not by a standard broker.
      EXPECT_EQ(counting.broker->proxiesMade, 1);
      ASSERT_EQ(connection->CallsOf("GetOrCreateProxy").size(), 1u);
      EXPECT_EQ(connection->CallsOf("GetOrCreateProxy")[0].id, row.id);
    }
  }
}

TEST(ServerMarshaller, ClientEndReEncodeGivesTheSameBytes) {
  auto connection = RecordingConnection::Make(false);
  const std::vector<std::uint8_t> wire = {0x05, 0x00, 0x00, 0x00};
  auto decoded = ServerMarshaller::Decode(StreamOf(wire), connection, MakeInterfaceBrokers());
  ASSERT_TRUE(decoded);
  auto stream = std::make_shared<ByteStream>();
  // The decoded proxy belongs to this same connection, which a client-end encode requires; id 5
  // therefore goes back out as 05 00 00 00.
  ServerMarshaller::Encode(stream, decoded, connection, MakeInterfaceBrokers());
  EXPECT_EQ(Bytes(*stream), wire);
  // A second decode of the same id gives the same proxy.
  EXPECT_EQ(ServerMarshaller::Decode(StreamOf(wire), connection, MakeInterfaceBrokers()), decoded);
}

TEST(ServerMarshaller, AnObjectSentToTheClientAndBackIsTheSameObject) {
  auto serverEnd = RecordingConnection::Make(true);
  testing::DropStubsAtEnd dropStubs(serverEnd);
  auto clientEnd = RecordingConnection::Make(false);
  serverEnd->nextStubId = 12;
  auto server = std::make_shared<TestServer>();
  auto brokers = MakeInterfaceBrokers();

  auto toClient = std::make_shared<ByteStream>();
  ServerMarshaller::Encode(toClient, server, serverEnd, brokers);
  auto proxy = ServerMarshaller::Decode(toClient, clientEnd, brokers);
  ASSERT_TRUE(proxy);
  // Both ends live in one process here, yet the client must get a proxy and not the server's own
  // object.
  EXPECT_NE(proxy, server);
  auto toServer = std::make_shared<ByteStream>();
  ServerMarshaller::Encode(toServer, proxy, clientEnd, brokers);
  // The proxy carries id 12 back, and the server end resolves it to the object it published under
  // that number.
  EXPECT_EQ(ServerMarshaller::Decode(toServer, serverEnd, brokers), server);
}

// A derived broker decides what a server-end id stands for: Decode asks the
// aggregate's broker through its override, never the base's own operation.
TEST(ServerMarshaller, ServerEndDecodeAsksTheAggregatesOwnBroker) {
  // Returns an object other than the one the stub publishes, so the result alone shows whether the
  // override was used. It also keeps the stub it was asked about.
  struct StandInBroker : InterfaceBroker {
    std::shared_ptr<IServer> standIn = std::make_shared<TestServer>();
    std::shared_ptr<corekit::wirex::IStub> asked;
    std::shared_ptr<IServer> getServerInstance(std::shared_ptr<corekit::wirex::IStub> stub) override {
      asked = std::move(stub);
      return standIn;
    }
  };
  auto connection = RecordingConnection::Make(true);
  testing::DropStubsAtEnd dropStubs(connection);
  auto server = std::make_shared<TestServer>();
  auto stub = std::make_shared<ServerStub>(server.get(), 9, connection, MakeInterfaceBrokers(), server);
  connection->AddStub(stub, server.get(), "Server");
  auto brokers = MakeInterfaceBrokers();
  auto owned = std::make_unique<StandInBroker>();
  // The raw pointer stays usable after the move below, because the aggregate then owns the broker
  // and lives to the end of the test.
  StandInBroker* broker = owned.get();
  brokers->vexoprinterbillingcounterBroker = std::move(owned);
  kovo::qel::CaptureSink sink;
  EXPECT_EQ(ServerMarshaller::Decode(StreamOf(Le32(9)), connection, brokers), broker->standIn);
  EXPECT_EQ(broker->asked, stub);
  EXPECT_TRUE(sink.Logs().empty());
}

// A broker whose proxies never come.
struct NoProxyBroker : InterfaceBroker {
  std::shared_ptr<IProxy> makeServerProxy(int, std::shared_ptr<corekit::wirex::ConnectionHandler>,
                                          std::shared_ptr<InterfaceBrokers>) override {
    return nullptr;
  }
};

// Each row makes id 8 fail for a different reason, yet the outcome is the same: an empty
// reference, one log entry, and a stream left just behind the id so that later fields can still be
// read.
TEST(ServerMarshaller, UndecodableIdsLogOnceAndGiveEmpty) {
  using Keep = std::vector<std::shared_ptr<void>>;
  struct Row {
    const char* name;
    bool serverEnd;
    // Brings the connection into the row's state before the decode. What it puts into Keep stays
    // alive until the row ends.
    std::function<void(RecordingConnection&, Keep&)> prepare;
    bool brokerMakesNoProxy = false;
  };
  const std::vector<Row> rows = {
      {"unknown id on the server end", true, [](RecordingConnection&, Keep&) {}},
      {"stub of another interface", true,
       [](RecordingConnection& c, Keep&) {
         // The id is known, but its stub belongs to another interface, so finding a stub is not
         // enough for a decode.
         auto other = std::make_shared<testing::OtherStub>(8);
         c.AddStub(other, other.get(), "CounterServer");
       }},
      {"server stub without an implementation", true,
       [](RecordingConnection& c, Keep&) {
         // The stub has the right type but publishes a null object, so the lookup succeeds and
         // there is still no server to return.
         c.AddStub(std::make_shared<ServerStub>(nullptr, 8, c.shared_from_this(), nullptr, nullptr), nullptr, "Server");
       }},
      {"client proxy that is not an IServer", false,
       [](RecordingConnection& c, Keep& keep) {
         // Occupies id 8 with a proxy of the wrong type. The decode is handed this existing one
         // instead of making its own, and it is no IServer.
         keep.push_back(c.GetOrCreateProxy(8, [](int id, auto) { return std::make_shared<OtherProxy>(id); }));
       }},
      {"client end gets no proxy", false, [](RecordingConnection&, Keep&) {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto connection = RecordingConnection::Make(row.serverEnd);
    testing::DropStubsAtEnd dropStubs(connection);
    Keep keep;
    row.prepare(*connection, keep);
    auto brokers = MakeInterfaceBrokers();
    if (row.brokerMakesNoProxy) brokers->vexoprinterbillingcounterBroker = std::make_unique<NoProxyBroker>();
    auto stream = StreamOf({0x08, 0x00, 0x00, 0x00, 0x77});
    kovo::qel::CaptureSink sink;
    EXPECT_FALSE(ServerMarshaller::Decode(stream, connection, brokers));
    // Together with the next check this means that the single entry is the expected one and
    // nothing else was logged.
    EXPECT_EQ(sink.Logs().size(), 1u);
    EXPECT_EQ(DecodeFailures(sink), 1u);
    EXPECT_EQ(stream->ReadPosition(), 4u);
  }
}

TEST(ServerMarshaller, ReferencesWithoutAWireFormRaiseAndWriteNothing) {
  struct Row {
    const char* name;
    bool serverEnd;
    std::shared_ptr<IServer> reference;
  };
  // An id is only meaningful on its own connection: on another it would name
  // whatever that connection knows under the number.
  auto foreignProxy = std::dynamic_pointer_cast<IServer>(
      InterfaceBroker().makeServerProxy(7, RecordingConnection::Make(false), MakeInterfaceBrokers()));
  ASSERT_TRUE(foreignProxy);
  const std::vector<Row> rows = {
      {"empty on the server end", true, nullptr},
      {"empty on the client end", false, nullptr},
      {"local object on the client end", false, std::make_shared<TestServer>()},
      {"proxy of another connection on the client end", false, foreignProxy},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto connection = RecordingConnection::Make(row.serverEnd);
    testing::DropStubsAtEnd dropStubs(connection);
    auto stream = StreamOf({0xAA});
    EXPECT_THROW(ServerMarshaller::Encode(stream, row.reference, connection, MakeInterfaceBrokers()),
                 std::invalid_argument);
    // The refusal has to come before the first write, since a half-written id would shift whatever
    // follows it in the message.
    EXPECT_EQ(Bytes(*stream), std::vector<std::uint8_t>{0xAA});
    EXPECT_TRUE(connection->CallsOf("GetOrCreateStub").empty());
  }
}

TEST(ServerMarshaller, AMissingBrokerRaisesInsteadOfCallingThroughNothing) {
  auto serverEnd = RecordingConnection::Make(true);
  testing::DropStubsAtEnd dropStubs(serverEnd);
  // Id 1 is unknown here too, but the missing aggregate raises instead of being logged as an
  // undecodable id: it is the caller's error, not the peer's.
  EXPECT_THROW(ServerMarshaller::Decode(StreamOf(Le32(1)), serverEnd, nullptr), std::invalid_argument);
  // An aggregate that exists but has no broker set must be refused like a null one, on encode and
  // on both ends' decode paths that need the broker.
  auto incomplete = std::make_shared<InterfaceBrokers>();
  EXPECT_THROW(ServerMarshaller::Encode(std::make_shared<ByteStream>(), std::make_shared<TestServer>(), serverEnd,
                                        incomplete),
               std::invalid_argument);
  EXPECT_THROW(ServerMarshaller::Decode(StreamOf(Le32(1)), RecordingConnection::Make(false), incomplete),
               std::invalid_argument);
}

}  // namespace
}  // namespace brix::iface::vexoprinterbillingcounter
