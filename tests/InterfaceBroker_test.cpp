/*
 * Checks how the component's broker builds a server stub and a server proxy, and how it finds the
 * implementation behind a stub. The tests build each object over a recording connection and a
 * fresh broker aggregate, then look at it through its base pointers. Ownership is checked by
 * reference counts, so an additional local copy of a connection, aggregate or server changes the
 * expected numbers.
 */
#include "brix/iface/vexoprinterbillingcounter/InterfaceBroker.h"

#include <gtest/gtest.h>

#include <memory>

#include "RecordingConnection.h"
#include "ServerDoubles.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "kovo/qel/CaptureSink.h"
#include "vexoprinterbillingcounterproxy/ServerProxy.h"
#include "vexoprinterbillingcounterstub/ServerStub.h"

namespace brix::iface::vexoprinterbillingcounter {
namespace {

using testing::RecordingConnection;
using testing::TestServer;

TEST(InterfaceBroker, MakeServerStubGivesAStubOwnedFromTheStart) {
  auto connection = RecordingConnection::Make(true);
  auto brokers = MakeInterfaceBrokers();
  auto server = std::make_shared<TestServer>();
  // Only this address is compared, so an int will do; the implementation goes in separately as the
  // last argument.
  int object = 0;
  auto stub = InterfaceBroker().makeServerStub(&object, 6, connection, brokers, server);
  auto* serverStub = dynamic_cast<ServerStub*>(stub.get());
  ASSERT_NE(serverStub, nullptr);
  EXPECT_EQ(stub->GetId(), 6);
  EXPECT_EQ(stub->GetObjectPointer(), &object);
  // The stub holds the connection, the aggregate and the implementation.
  EXPECT_EQ(connection.use_count(), 2);
  // Two owners: the local variable and the stub. The temporary broker is already gone and kept no
  // share.
  EXPECT_EQ(brokers.use_count(), 2);
  EXPECT_EQ(server.use_count(), 2);

  // Its weak self-reference is linked: the reference it makes of itself
  // shares ownership with the one returned.
  std::shared_ptr<ServerStub> self = serverStub->shared_from_this();
  // owner_before compares control blocks, not addresses, so it works across the two pointer types.
  // Neither ordering before the other means one shared block.
  EXPECT_FALSE(self.owner_before(stub) || stub.owner_before(self));
  EXPECT_EQ(stub.use_count(), 2);
}

TEST(InterfaceBroker, GetServerInstanceFindsTheImplementationBehindAServerStubOnly) {
  auto connection = RecordingConnection::Make(true);
  auto server = std::make_shared<TestServer>();
  InterfaceBroker broker;
  auto stub = broker.makeServerStub(server.get(), 1, connection, MakeInterfaceBrokers(), server);
  kovo::qel::CaptureSink sink;
  auto found = broker.getServerInstance(stub);
  EXPECT_EQ(found, server);
  EXPECT_EQ(server.use_count(), 3);  // the test, the stub, the result

  // Neither an empty reference nor a stub of another class is an error: the result is empty and
  // nothing is logged.
  EXPECT_FALSE(broker.getServerInstance(nullptr));
  EXPECT_FALSE(broker.getServerInstance(std::make_shared<testing::OtherStub>(1)));
  EXPECT_TRUE(sink.Records().empty());
}

TEST(InterfaceBroker, MakeServerProxyGivesTheIProxyPartOfANewServerProxy) {
  auto connection = RecordingConnection::Make(false);
  auto brokers = MakeInterfaceBrokers();
  auto proxy = InterfaceBroker().makeServerProxy(9, connection, brokers);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->GetId(), 9);
  auto asServer = std::dynamic_pointer_cast<IServer>(proxy);
  ASSERT_TRUE(asServer);
  // The two base pointers may hold different addresses within one object, so both are cast down to
  // ServerProxy before they are compared.
  EXPECT_EQ(dynamic_cast<ServerProxy*>(asServer.get()), dynamic_cast<ServerProxy*>(proxy.get()));
  EXPECT_FALSE(asServer.owner_before(proxy) || proxy.owner_before(asServer));
  EXPECT_EQ(brokers.use_count(), 2);
  // Making the proxy asks the connection for its module id exactly once.
  EXPECT_EQ(connection->CallsOf("GetModuleId").size(), 1u);
}

}  // namespace
}  // namespace brix::iface::vexoprinterbillingcounter
