// The sibling family's counter proxy, reached through its broker: the
// GetCount exchange, a lost connection, and the release when it is dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingConnection.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBroker.h"
#include "brix/iface/vexo/InterfaceBrokers.h"
#include "kovo/qel/CaptureSink.h"

namespace {

using brix::corekit::wirex::CallDeadline;
using brix::corekit::wirex::DeadlineExceededError;
using brix::corekit::wirex::IProxy;
using brix::iface::vexo::ICounterServer;
using brix::testing::RecordingConnection;
using Byte = std::uint8_t;
using Ops = std::vector<std::string>;

class CounterServerProxyTest : public ::testing::Test {
 protected:
  CounterServerProxyTest() { brokers->vexoBroker = std::make_unique<brix::iface::vexo::InterfaceBroker>(); }

  // The broker is called directly, not through the connection's proxy table, so each call makes a
  // new proxy whose count has not been raised by a hand-out.
  std::shared_ptr<IProxy> Make(int id) { return brokers->vexoBroker->makeCounterServerProxy(id, connection, brokers); }
  static std::shared_ptr<ICounterServer> Counter(const std::shared_ptr<IProxy>& proxy) {
    // The broker returns an IProxy, while GetCount belongs to ICounterServer. The cast result
    // shares ownership, but as a temporary it is gone at the end of the calling statement, so a
    // later proxy.reset() still drops the last reference.
    return std::dynamic_pointer_cast<ICounterServer>(proxy);
  }

  std::shared_ptr<RecordingConnection> connection = RecordingConnection::Make(false);
  std::shared_ptr<brix::iface::vexo::InterfaceBrokers> brokers = std::make_shared<brix::iface::vexo::InterfaceBrokers>();
  kovo::qel::CaptureSink sink;
};

TEST_F(CounterServerProxyTest, GetCountSendsItsRequestAndDecodesEightBytes) {
  struct Row {
    std::vector<Byte> reply;
    std::int64_t value;
  };
  // The low byte comes first and the sign bit sits in the last one: a final 0x7F after seven 0xFF
  // is the largest value, a final 0x80 after seven zeros the smallest.
  const Row rows[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{8, 7, 6, 5, 4, 3, 2, 1}, 0x0102030405060708},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, INT64_MAX},
      {{0, 0, 0, 0, 0, 0, 0, 0x80}, INT64_MIN},
  };
  auto proxy = Make(5);
  EXPECT_EQ(5, proxy->GetId());
  // The module number is asked once, here; the rows below show no further ask.
  ASSERT_EQ(Ops{"GetModuleId"}, connection->Ops());
  EXPECT_EQ("vexo", connection->Calls().at(0).text);
  for (const Row& row : rows) {
    SCOPED_TRACE("value " + std::to_string(row.value));
    connection->ClearCalls();
    // The stream is kept in a variable so that the test can check that this very reply, and no
    // other, is handed to Free.
    auto reply = RecordingConnection::Reply(row.reply);
    connection->onSend = [reply](const RecordingConnection::Stream&) { return reply; };
    EXPECT_EQ(row.value, Counter(proxy)->GetCount());
    EXPECT_EQ((Ops{"Allocate", "Send", "Free"}), connection->Ops());
    // Nine bytes are four for the object id, one for the module number and four for the method
    // number, which is 2 for GetCount.
    EXPECT_EQ(9, connection->CallsOf("Allocate").at(0).size);
    // Module "vexo" is number 1 on the fake.
    EXPECT_EQ((std::vector<Byte>{5, 0, 0, 0, 1, 2, 0, 0, 0}), connection->CallsOf("Send").at(0).bytes);
    EXPECT_EQ(reply.get(), connection->CallsOf("Free").at(0).stream);
  }
}

TEST_F(CounterServerProxyTest, LostConnectionRaisesInsteadOfMakingUpACount) {
  auto proxy = Make(5);
  connection->ClearCalls();
  // A null reply means the connection was lost. There is no reply to give back, so no Free is
  // expected.
  connection->onSend = [](const RecordingConnection::Stream&) { return nullptr; };
  EXPECT_THROW(Counter(proxy)->GetCount(), brix::corekit::wirex::ConnectionLostError);
  EXPECT_EQ((Ops{"Allocate", "Send"}), connection->Ops());
}

TEST_F(CounterServerProxyTest, ShortReplyRaisesAndIsStillGivenBack) {
  auto proxy = Make(5);
  connection->ClearCalls();
  // Four bytes arrive where GetCount needs eight. The proxy must give the reply back before the
  // error leaves it, or the stream would stay taken.
  connection->onSend = [](const RecordingConnection::Stream&) { return RecordingConnection::Reply({1, 2, 3, 4}); };
  EXPECT_THROW(Counter(proxy)->GetCount(), brix::corekit::wirex::RemoteCallError);
  EXPECT_EQ((Ops{"Allocate", "Send", "Free"}), connection->Ops());
}

TEST_F(CounterServerProxyTest, DroppingSendsTheReleaseWithItsCount) {
  struct Row {
    int raises;
    Byte count;
  };
  // A proxy starts with a count of 1 and each raise adds one, so two raises make the release carry
  // 3.
  for (const Row row : {Row{0, 1}, Row{1, 2}, Row{2, 3}}) {
    SCOPED_TRACE("raises " + std::to_string(row.raises));
    auto proxy = Make(5);
    for (int i = 0; i < row.raises; ++i) proxy->IncreaseReferenceCount();
    connection->ClearCalls();
    // This drops the last reference, so the release runs inside reset() and its calls are recorded
    // when it returns.
    proxy.reset();
    EXPECT_EQ((Ops{"Allocate", "Send", "Free", "RemoveProxy"}), connection->Ops());
    // Four bytes more than a GetCount request: the nine-byte header, here with method number 1, is
    // followed by the count.
    EXPECT_EQ(13, connection->CallsOf("Allocate").at(0).size);
    EXPECT_EQ((std::vector<Byte>{5, 0, 0, 0, 1, 1, 0, 0, 0, row.count, 0, 0, 0}),
              connection->CallsOf("Send").at(0).bytes);
    EXPECT_EQ(5, connection->CallsOf("RemoveProxy").at(0).id);
  }
}

TEST_F(CounterServerProxyTest, ProxyFromTheConnectionsTableCountsEachHandOut) {
  auto factory = [this](int id, std::shared_ptr<brix::corekit::wirex::ConnectionHandler> c) {
    return brokers->vexoBroker->makeCounterServerProxy(id, std::move(c), brokers);
  };
  // Both hand-outs raise the count of one shared proxy, although the test never calls
  // IncreaseReferenceCount itself.
  auto first = connection->GetOrCreateProxy(7, factory);
  auto second = connection->GetOrCreateProxy(7, factory);
  EXPECT_EQ(first, second);
  connection->ClearCalls();
  first.reset();
  second.reset();
  // The first reset sends nothing because second still holds the proxy. The single release after
  // the second reset gives back both hand-outs at once, with a count of 2.
  ASSERT_EQ(1u, connection->CallsOf("Send").size());
  EXPECT_EQ((std::vector<Byte>{7, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0, 0, 0}), connection->CallsOf("Send").at(0).bytes);
  EXPECT_EQ(0u, connection->LiveProxyCount());
}

// Past the thread's scope (the connection's Send raises it): GetCount passes
// the error to its caller, named as the interface names the call; the release ends as on a lost reply,
// hands the empty reply back and still leaves the table, raising nothing.
TEST_F(CounterServerProxyTest, PastTheScopeGetCountRaisesAndTheReleaseStillLetsGo) {
  auto proxy = Make(5);
  connection->ClearCalls();
  connection->onSend = [](const RecordingConnection::Stream&) -> RecordingConnection::Stream {
    throw DeadlineExceededError("object 5, module \"vexo\", method 2", CallDeadline{300, CallDeadline::Source::kScope},
                                false);
  };
  // A try block is used in place of EXPECT_THROW so that the fields of the error can be checked.
  // ADD_FAILURE catches the case where nothing is thrown.
  try {
    Counter(proxy)->GetCount();
    ADD_FAILURE() << "a count past the scope";
  } catch (const DeadlineExceededError& e) {
    EXPECT_EQ(e.Deadline().source, CallDeadline::Source::kScope);
    EXPECT_EQ(e.Deadline().boundMs, 300);
    EXPECT_FALSE(e.ConnectionClosed());
    // Send raised the error with "object 5, module \"vexo\", method 2" as its name. The text seen
    // here names the interface call, while source, bound and closed flag come through unchanged.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("'CounterServer.GetCount' within 300 ms"));
  }
  EXPECT_EQ((Ops{"Allocate", "Send"}), connection->Ops());
  connection->ClearCalls();
  EXPECT_NO_THROW(proxy.reset());
  // Unlike the GetCount above, which stops after Send, the release goes on to Free and
  // RemoveProxy. Stopping would leave the id in the connection's table.
  EXPECT_EQ((Ops{"Allocate", "Send", "Free", "RemoveProxy"}), connection->Ops());
  EXPECT_TRUE(connection->CallsOf("Free").at(0).empty);
  EXPECT_EQ(0u, connection->LiveProxyCount());
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_F(CounterServerProxyTest, FailingReleaseIsSwallowedAndStopsTheRelease) {
  auto proxy = Make(5);
  connection->ClearCalls();
  connection->onSend = [](const RecordingConnection::Stream&) -> RecordingConnection::Stream {
    throw std::runtime_error("peer gone");
  };
  // The count is read while the proxy still holds its own reference to the connection. It must
  // fall by exactly one, which shows that a release cut short does not keep the connection alive.
  const long before = connection.use_count();
  EXPECT_NO_THROW(proxy.reset());
  // An error other than a passed deadline ends the release at Send: neither Free nor RemoveProxy
  // follows, and the destructor still lets nothing out.
  EXPECT_EQ((Ops{"Allocate", "Send"}), connection->Ops());
  EXPECT_EQ(before - 1, connection.use_count());
  EXPECT_TRUE(sink.Logs().empty());
}

}  // namespace
