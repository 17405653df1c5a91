// The client-side proxy of IServer against the recording fake: the get
// exchange, a lost connection, the release in its destructor and the order of
// its teardown.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingConnection.h"
#include "ServerDoubles.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/ReplyCarriesReferences.h"
#include "brix/iface/vexo/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "kovo/qel/CaptureSink.h"
#include "vexoprinterbillingcounterproxy/ServerProxy.h"

namespace brix::iface::vexoprinterbillingcounter {

// Starts a proxy's count where a test needs it.
class ServerProxyTestAccess {
 public:
  // Assigns the member directly, so a test can start next to INT_MAX without raising the count
  // some two thousand million times.
  static void SetCount(ServerProxy& proxy, std::int32_t count) { proxy.referenceCount = count; }
};

}  // namespace brix::iface::vexoprinterbillingcounter

namespace {

using brix::corekit::wirex::CallDeadline;
using brix::corekit::wirex::DeadlineExceededError;
using brix::corekit::wirex::IProxy;
using brix::corekit::wirex::ReplyCarriesReferences;
using brix::iface::vexoprinterbillingcounter::InterfaceBrokers;
using brix::iface::vexoprinterbillingcounter::IServer;
using brix::iface::vexoprinterbillingcounter::ServerProxy;
using brix::testing::RecordingConnection;
using Byte = std::uint8_t;
using Bytes = std::vector<Byte>;
using Ops = std::vector<std::string>;

// Compared as a whole with the logged text, so a change of wording in the proxy has to be made
// here as well.
const char* const kLostText =
    "The connection was lost unexpectedly during method call but 'Server.get' has a return value or out params!";

// Leaves the component's own broker unset. That is enough for get, whose reply names a counter and
// is decoded with the sibling broker.
std::shared_ptr<InterfaceBrokers> SiblingOnlyBrokers() {
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->vexoBroker = std::make_unique<brix::iface::vexo::InterfaceBroker>();
  return brokers;
}

class ServerProxyTest : public ::testing::Test {
 protected:
  // Sets the module id first, because the proxy asks the connection for it while it is being
  // constructed and fails without it.
  std::shared_ptr<ServerProxy> Make(int id, Byte module = 0) {
    connection->modules["vexoprinterbillingcounter"] = module;
    return std::make_shared<ServerProxy>(id, connection, brokers);
  }

  // The fixture holds one reference of its own, which the use_count checks below take into
  // account.
  std::shared_ptr<RecordingConnection> connection = RecordingConnection::Make(false);
  std::shared_ptr<InterfaceBrokers> brokers = SiblingOnlyBrokers();
  // Captures from before the test body starts, so entries logged while a proxy is constructed or
  // destroyed count too.
  kovo::qel::CaptureSink sink;
};

// A get request is the object id in four bytes, the module in one and the method number 2 in four,
// low bytes first. Id 0x01020304 with module 0xFF gives 04 03 02 01, FF, 02 00 00 00: nine bytes
// in all.
TEST_F(ServerProxyTest, GetSendsNineBytesAndReturnsTheDecodedCounter) {
  struct Row {
    int id;
    Byte module;
    Bytes request;
  };
  const Row rows[] = {
      {5, 0, {5, 0, 0, 0, 0, 2, 0, 0, 0}},
      {-2, 7, {0xFE, 0xFF, 0xFF, 0xFF, 7, 2, 0, 0, 0}},
      {0x01020304, 0xFF, {4, 3, 2, 1, 0xFF, 2, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("id " + std::to_string(row.id));
    connection->ClearCalls();
    auto proxy = Make(row.id, row.module);
    EXPECT_EQ(row.id, proxy->GetId());
    EXPECT_EQ(connection, proxy->GetConnectionHandler());
    std::vector<const void*> replies;
    // Each send answers with a new stream holding id 3 and notes its address, so that the frees
    // can be matched to the replies later.
    connection->onSend = [&replies](const RecordingConnection::Stream&) {
      auto reply = RecordingConnection::Reply({3, 0, 0, 0});
      replies.push_back(reply.get());
      return reply;
    };
    auto first = proxy->get();
    auto second = proxy->get();
    ASSERT_NE(nullptr, first);
    // Both replies carry id 3, and the connection gives the existing counter proxy for an id it
    // already knows.
    EXPECT_EQ(first, second);
    EXPECT_EQ(3, std::dynamic_pointer_cast<IProxy>(first)->GetId());

    const auto sends = connection->CallsOf("Send");
    ASSERT_EQ(2u, sends.size());
    for (const auto& send : sends) {
      EXPECT_EQ(row.request, send.bytes);
      EXPECT_EQ(1, send.id) << "waits for the reply";
    }
    for (const auto& allocate : connection->CallsOf("Allocate")) EXPECT_EQ(9, allocate.size);
    const auto frees = connection->CallsOf("Free");
    ASSERT_EQ(2u, frees.size());
    // The stream handed to Free must be the reply itself, and in the order of the calls.
    EXPECT_EQ(replies, (std::vector<const void*>{frees[0].stream, frees[1].stream}));
    // The reply is given back after the counter has been decoded from it, so the free has to be
    // the last operation.
    EXPECT_EQ("Free", connection->Ops().back());
    size_t ownModuleAsks = 0;
    // Decoding a counter may ask for another module's id, hence the filter by name. One ask for
    // construction and two gets together shows that the proxy keeps the id.
    for (const auto& ask : connection->CallsOf("GetModuleId")) ownModuleAsks += ask.text == "vexoprinterbillingcounter";
    EXPECT_EQ(1u, ownModuleAsks);
    // The handler refers to the replies vector, which is destroyed before the proxy at the end of
    // the pass. The proxy's release still sends, so the handler has to be gone by then.
    connection->onSend = nullptr;
  }
  EXPECT_TRUE(sink.Logs().empty());
}

// get hands its aggregate on untested: the empty reference needs no broker,
// a counter needs the aggregate's sibling broker, and without one the
// sibling marshaller refuses it.
TEST_F(ServerProxyTest, GetReturnsTheEmptyReferenceTheReplyCarries) {
  for (const auto& aggregate : {SiblingOnlyBrokers(), std::shared_ptr<InterfaceBrokers>()}) {
    SCOPED_TRACE(aggregate ? "with aggregate" : "empty aggregate");
    auto proxy = std::make_shared<ServerProxy>(1, connection, aggregate);
    // Four FF bytes are id -1, which the counter's wire form uses for the empty reference; get
    // returns it as null without needing a broker.
    connection->onSend = [](const RecordingConnection::Stream&) { return RecordingConnection::Reply({0xFF, 0xFF, 0xFF, 0xFF}); };
    EXPECT_EQ(nullptr, proxy->get());
    connection->onSend = [](const RecordingConnection::Stream&) { return RecordingConnection::Reply({8, 0, 0, 0}); };
    if (aggregate) {
      auto counter = proxy->get();
      ASSERT_NE(nullptr, counter);
      EXPECT_EQ(8, std::dynamic_pointer_cast<IProxy>(counter)->GetId());
    } else {
      // A reply naming counter 8 cannot be decoded without an aggregate. The error reaches the
      // caller instead of turning into an empty reference.
      EXPECT_THROW(proxy->get(), std::invalid_argument);
    }
    connection->onSend = nullptr;
  }
  EXPECT_TRUE(sink.Logs().empty());
}

// A caller's own sibling broker, given in the aggregate, makes the counter
// proxies that get returns: get decodes with the proxy's aggregate, never
// with an empty or standard one.
TEST_F(ServerProxyTest, GetDecodesTheCounterWithTheProxysOwnSiblingBroker) {
  auto counting = brix::testing::MakeCountingBrokers();
  auto proxy = std::make_shared<ServerProxy>(1, connection, counting.brokers);
  connection->onSend = [](const RecordingConnection::Stream&) { return RecordingConnection::Reply({8, 0, 0, 0}); };
  auto counter = proxy->get();
  ASSERT_NE(nullptr, counter);
  EXPECT_EQ(8, std::dynamic_pointer_cast<IProxy>(counter)->GetId());
  // The one proxy made is the counter's, so it is the sibling broker that counts it; the
  // component's own broker has no part in a get.
  EXPECT_EQ(1, counting.vexoBroker->proxiesMade);
  EXPECT_EQ(0, counting.broker->proxiesMade);
  connection->onSend = nullptr;
}

// get's reply carries the counter's reference, so its call (and only its)
// is marked: the runtime closes the connection of a marked call it gives up
// at the thread's scope rather than drop a reference the server counted.
// The marker ends with the call; the counter's calls and both releases go
// unmarked.
TEST_F(ServerProxyTest, OnlyGetsCallIsMarkedAsCarryingReferences) {
  struct Sent {
    Byte module;
    Byte method;
    bool marked;
  };
  std::vector<Sent> sent;
  // Runs inside the sending call and on its thread, so it sees the marker just as the runtime
  // would at that moment.
  connection->onSend = [&](const RecordingConnection::Stream& request) {
    const Bytes bytes = brix::testing::Bytes(*request);
    sent.push_back({bytes.at(4), bytes.at(5), ReplyCarriesReferences::Active()});
    // Byte 4 is the module and byte 5 the low byte of the method. The server is module 0 and the
    // counter module 1, so method 2 means get on one and GetCount on the other.
    if (bytes.at(4) == 0 && bytes.at(5) == 2) return RecordingConnection::Reply({8, 0, 0, 0});  // get
    if (bytes.at(4) == 1 && bytes.at(5) == 2) return RecordingConnection::Reply({3, 0, 0, 0, 0, 0, 0, 0});
    return RecordingConnection::Reply({});
  };
  auto proxy = Make(5);
  auto counter = proxy->get();
  ASSERT_NE(nullptr, counter);
  EXPECT_FALSE(ReplyCarriesReferences::Active());
  EXPECT_EQ(3, counter->GetCount());
  // The counter goes before the server proxy, which fixes the order of the two releases in the
  // expected table.
  counter.reset();
  proxy.reset();
  const struct {
    const char* name;
    Byte module;
    Byte method;
    bool marked;
  } expected[] = {{"get", 0, 2, true}, {"GetCount", 1, 2, false}, {"the counter's release", 1, 1, false},
                  {"the server's release", 0, 1, false}};
  // Has to stop the test on a mismatch, because the loop below indexes both sequences with the
  // same number.
  ASSERT_EQ(sent.size(), std::size(expected));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(sent[i].module, expected[i].module);
    EXPECT_EQ(sent[i].method, expected[i].method);
    EXPECT_EQ(sent[i].marked, expected[i].marked);
  }
}

// A get past the thread's scope is the caller's to hear: the error passes
// (no fatal entry, no empty reference), after the same one request.
TEST_F(ServerProxyTest, AGetPastItsScopeRaisesDeadlineExceededToItsCaller) {
  auto proxy = Make(5);
  connection->ClearCalls();
  connection->onSend = [](const RecordingConnection::Stream&) -> RecordingConnection::Stream {
    // Stands for a call the runtime gave up at a 300 ms scope, having closed the connection. Both
    // facts must still be readable from the error the caller catches.
    throw DeadlineExceededError("object 5, module \"vexoprinterbillingcounter\", method 2",
                                CallDeadline{300, CallDeadline::Source::kScope}, true);
  };
  try {
    proxy->get();
    ADD_FAILURE() << "no error";
  } catch (const DeadlineExceededError& e) {
    EXPECT_EQ(e.Deadline().source, CallDeadline::Source::kScope);
    EXPECT_TRUE(e.ConnectionClosed());
  }
  // There was no reply, so there is nothing to free, and the request is not sent a second time.
  EXPECT_EQ((Ops{"Allocate", "Send"}), connection->Ops());
  EXPECT_TRUE(sink.Logs().empty());
  // The proxy still sends its release when the test ends, and that should not run into the
  // throwing handler.
  connection->onSend = nullptr;
}

TEST_F(ServerProxyTest, LostConnectionInGetLogsOncePerCallAndDecodesNothing) {
  auto proxy = Make(5);
  connection->ClearCalls();
  // A null reply is how the connection reports that it was lost during the call.
  connection->onSend = [](const RecordingConnection::Stream&) { return nullptr; };
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    EXPECT_EQ(nullptr, proxy->get());
    const auto logs = sink.Logs();
    // The sink is not emptied between calls, so the size equals the number of calls so far: no
    // call logs twice and none stays silent.
    ASSERT_EQ(static_cast<size_t>(call), logs.size());
    EXPECT_EQ(kLostText, logs.back().text);
    EXPECT_EQ("brix::iface::vexoprinterbillingcounter::ServerProxy::get", logs.back().function);
    EXPECT_EQ("VEXOPRINTERBILLINGCOUNTER", logs.back().component);
    EXPECT_EQ(1, logs.back().severity);
    EXPECT_EQ(11504, logs.back().code);
  }
  // Only the requests went out: the marshaller never asked the connection anything.
  EXPECT_EQ((Ops{"Allocate", "Send", "Allocate", "Send", "Allocate", "Send"}), connection->Ops());
}

// The release is method 1: the nine-byte header followed by the count in four bytes, 13 in all. A
// new proxy already stands for one reference, so two raises send 3.
TEST_F(ServerProxyTest, ReleaseCarriesOnePlusEveryRaise) {
  struct Row {
    int raises;
    Bytes request;
  };
  const Row rows[] = {
      {0, {5, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {1, {5, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
      {2, {5, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("raises " + std::to_string(row.raises));
    auto proxy = Make(5);
    for (int i = 0; i < row.raises; ++i) proxy->IncreaseReferenceCount();
    // Forgets the construction and the raises, so what is recorded afterwards belongs to the
    // release.
    connection->ClearCalls();
    proxy.reset();
    ASSERT_EQ(1u, connection->CallsOf("Send").size());
    EXPECT_EQ(row.request, connection->CallsOf("Send")[0].bytes);
    EXPECT_EQ(13, connection->CallsOf("Allocate").at(0).size);
  }
}

// Dropping the last reference, held as either base, runs one release, then
// RemoveProxy while the proxy still holds connection and aggregate, then lets go of both.
TEST_F(ServerProxyTest, TeardownOrderThroughEitherBase) {
  for (bool throughProxyBase : {false, true}) {
    SCOPED_TRACE(throughProxyBase ? "through IProxy" : "through IServer");
    // The previous pass let its aggregate die, so each pass needs a new one.
    brokers = SiblingOnlyBrokers();
    std::weak_ptr<InterfaceBrokers> weakBrokers = brokers;
    std::shared_ptr<IServer> asServer;
    std::shared_ptr<IProxy> asProxy;
    {
      // The local reference ends with this block, which leaves the proxy held through one base
      // alone.
      auto proxy = Make(5);
      if (throughProxyBase) asProxy = proxy; else asServer = proxy;
    }
    // Drops the fixture's reference, so the proxy becomes the last holder and the weak pointer
    // shows when it lets go.
    brokers.reset();

    auto reply = RecordingConnection::Reply({});
    connection->onSend = [reply](const RecordingConnection::Stream&) { return reply; };
    bool aggregateHeld = false;
    long connectionUses = 0;
    // Samples the state in the middle of the destructor. Afterwards it could no longer be told
    // whether the aggregate was released before or after RemoveProxy.
    connection->onRemoveProxy = [&](int) {
      aggregateHeld = !weakBrokers.expired();
      connectionUses = connection.use_count();
    };
    // Taken while the proxy is alive, so it includes the proxy's reference. The count must be the
    // same during RemoveProxy and one lower once the proxy is gone.
    const long held = connection.use_count();
    connection->ClearCalls();

    // One of the two pointers is empty in each pass and its reset does nothing; the other runs the
    // destructor.
    asServer.reset();
    asProxy.reset();

    EXPECT_EQ((Ops{"Allocate", "Send", "Free", "RemoveProxy"}), connection->Ops());
    EXPECT_EQ(reply.get(), connection->CallsOf("Free").at(0).stream);
    EXPECT_EQ(5, connection->CallsOf("RemoveProxy").at(0).id);
    EXPECT_TRUE(aggregateHeld);
    EXPECT_EQ(held, connectionUses);
    EXPECT_TRUE(weakBrokers.expired());
    EXPECT_EQ(held - 1, connection.use_count());
    connection->onSend = nullptr;
    connection->onRemoveProxy = nullptr;
  }
  EXPECT_TRUE(sink.Logs().empty());
}

// The aggregate goes first, the connection last: both brokers are gone
// while the connection still lives.
TEST(ServerProxyTeardown, TheBrokersAreReleasedBeforeTheConnection) {
  auto notes = std::make_shared<brix::testing::DeathNotes>();
  struct NotingConnection : RecordingConnection {
    explicit NotingConnection(std::shared_ptr<brix::testing::DeathNotes> n) : notes(std::move(n)) {}
    ~NotingConnection() override { notes->Note("connection"); }
    std::shared_ptr<brix::testing::DeathNotes> notes;
  };
  auto counting = brix::testing::MakeCountingBrokers(notes);
  // Neither the connection nor the aggregate keeps another owner here, so each dies at the moment
  // the proxy lets go of it and the notes record the order.
  auto proxy = std::make_shared<ServerProxy>(5, std::make_shared<NotingConnection>(notes), std::move(counting.brokers));
  kovo::qel::CaptureSink sink;
  proxy.reset();
  EXPECT_EQ(notes->Names(), (std::vector<std::string>{"component broker", "vexo broker", "connection"}));
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_F(ServerProxyTest, FailingOrLostReleaseStillLetsGo) {
  struct Row {
    const char* name;
    std::function<RecordingConnection::Stream(const RecordingConnection::Stream&)> onSend;
    Ops ops;
  };
  // A missing reply and a passed deadline still go on to Free and RemoveProxy, while another
  // exception from Send skips both. In each case the proxy must let go of the connection and the
  // aggregate.
  const Row rows[] = {
      {"Send raises", [](const RecordingConnection::Stream&) -> RecordingConnection::Stream { throw std::runtime_error("gone"); },
       {"Allocate", "Send"}},
      {"Send returns no reply", [](const RecordingConnection::Stream&) { return nullptr; },
       {"Allocate", "Send", "Free", "RemoveProxy"}},
      // Given up at the thread's scope: as a lost reply.
      {"Send passes the scope",
       [](const RecordingConnection::Stream&) -> RecordingConnection::Stream {
         throw DeadlineExceededError("a release", CallDeadline{300, CallDeadline::Source::kScope}, false);
       },
       {"Allocate", "Send", "Free", "RemoveProxy"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    brokers = SiblingOnlyBrokers();
    auto proxy = Make(5);
    std::weak_ptr<InterfaceBrokers> weakBrokers = brokers;
    brokers.reset();
    connection->ClearCalls();
    connection->onSend = row.onSend;
    // A destructor is noexcept unless declared otherwise, so an exception that left it would end
    // the process instead of reaching a caller.
    EXPECT_NO_THROW(proxy.reset());
    EXPECT_EQ(row.ops, connection->Ops());
    // Without a reply, Free is called with an empty stream. In the row where Send raises there is
    // no Free, and the loop has nothing to check.
    for (const auto& free : connection->CallsOf("Free")) EXPECT_TRUE(free.empty);
    EXPECT_TRUE(weakBrokers.expired());
    // One reference is left, the fixture's, so the proxy's is gone even where the teardown was cut
    // short.
    EXPECT_EQ(1, connection.use_count());
    connection->onSend = nullptr;
  }
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_F(ServerProxyTest, FailedConstructionLeavesNothingBehindAndSendsNothing) {
  // Makes the connection refuse the module's name, so construction fails at its first question to
  // it.
  connection->modules.erase("vexoprinterbillingcounter");
  std::weak_ptr<InterfaceBrokers> weakBrokers = brokers;
  // The aggregate is moved in and the fixture keeps nothing, so it can expire only if the failed
  // construction releases it.
  EXPECT_THROW(std::make_shared<ServerProxy>(5, connection, std::move(brokers)), std::invalid_argument);
  EXPECT_TRUE(weakBrokers.expired());
  EXPECT_EQ(1, connection.use_count());
  // No release goes out: the destructor does not run for an object whose constructor threw, and
  // the server has no count to take back from it.
  EXPECT_EQ(Ops{"GetModuleId"}, connection->Ops());
}

// The count stops at the int32 maximum instead of overflowing, and the
// release gives back that many.
TEST_F(ServerProxyTest, RaisesStopAtTheLargestCount) {
  struct Row {
    std::int32_t start;
    int raises;
    Bytes count;
  };
  // Starting at INT_MAX - 1, the first of three raises reaches 0x7FFFFFFF and the other two change
  // nothing, so FF FF FF 7F is sent. The last row ends one below the limit and shows that ordinary
  // raises still count there.
  const Row rows[] = {
      {INT_MAX - 1, 1, {0xFF, 0xFF, 0xFF, 0x7F}},
      {INT_MAX - 1, 3, {0xFF, 0xFF, 0xFF, 0x7F}},
      {INT_MAX, 1, {0xFF, 0xFF, 0xFF, 0x7F}},
      {INT_MAX - 2, 1, {0xFE, 0xFF, 0xFF, 0x7F}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("from " + std::to_string(row.start) + " by " + std::to_string(row.raises));
    auto proxy = Make(5);
    brix::iface::vexoprinterbillingcounter::ServerProxyTestAccess::SetCount(*proxy, row.start);
    for (int i = 0; i < row.raises; ++i) proxy->IncreaseReferenceCount();
    connection->ClearCalls();
    proxy.reset();
    ASSERT_EQ(1u, connection->CallsOf("Send").size());
    const Bytes sent = connection->CallsOf("Send")[0].bytes;
    ASSERT_EQ(13u, sent.size());
    // The count follows the nine-byte header, so it takes up bytes 9 to 12.
    EXPECT_EQ(row.count, Bytes(sent.begin() + 9, sent.end()));
  }
}

TEST_F(ServerProxyTest, ConcurrentRaisesLoseNoIncrement) {
  constexpr int kThreads = 8;
  constexpr int kRaises = 10000;
  auto proxy = Make(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&proxy] {
      for (int i = 0; i < kRaises; ++i) proxy->IncreaseReferenceCount();
    });
  // The raises must have finished before the proxy is dropped; its release sends whatever the
  // count is at that moment.
  for (auto& thread : threads) thread.join();
  connection->ClearCalls();
  proxy.reset();
  // Eight threads with 10000 raises each plus the first reference make 80001, or 0x00013881, sent
  // as 81 38 01 00. A single lost increment would change the low byte.
  const std::uint32_t count = kThreads * kRaises + 1;
  ASSERT_EQ(1u, connection->CallsOf("Send").size());
  EXPECT_EQ((Bytes{5, 0, 0, 0, 0, 1, 0, 0, 0, static_cast<Byte>(count), static_cast<Byte>(count >> 8),
                   static_cast<Byte>(count >> 16), static_cast<Byte>(count >> 24)}),
            connection->CallsOf("Send")[0].bytes);
}

}  // namespace
