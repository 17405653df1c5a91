// A whole session in one process through the in-process runtime: a server
// implementation is published, clients connect, call get and GetCount, and
// dropping every client reference leaves no stub behind on the server end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "core/Settings.h"
#include "kovo/qel/CaptureSink.h"
#include "vexoprinterbillingcounterproxy/ServerProxy.h"

namespace {

namespace vpbc = brix::iface::vexoprinterbillingcounter;
using brix::corekit::wirex::GetRuntimeStats;

// Publish in this process only, also when the binary runs outside CTest;
// read by the runtime when it first needs its settings.
const bool kInProcessOnly = setenv("WIREX_TRANSPORT", "inprocess", 1) == 0;

struct Counter : brix::iface::vexo::ICounterServer {
  explicit Counter(std::int64_t value) : value(value) {}
  std::int64_t GetCount() override { return value; }
  std::int64_t value;
};

class CountingServer : public vpbc::IServer {
 public:
  std::shared_ptr<brix::iface::vexo::ICounterServer> get() override { return counter; }

  static void Publish(std::shared_ptr<vpbc::IServer> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }

  std::shared_ptr<Counter> counter = std::make_shared<Counter>(INT64_C(1234567890123));
};

class InProcessSessionTest : public ::testing::Test {
 protected:
  // The process's one warning of an in-process publication is given here,
  // so that each test counts only its own log entries.
  static void SetUpTestSuite() {
    kovo::qel::CaptureSink quiet;
    brix::corekit::wirex::Settings::WarnInprocessPublication("TEST");
  }
  void SetUp() override {
    ASSERT_TRUE(kInProcessOnly);
    CountingServer::Publish(server);
    stubsAtStart = GetRuntimeStats().stubs;
  }
  void TearDown() override { CountingServer::Withdraw(); }

  std::shared_ptr<CountingServer> server = std::make_shared<CountingServer>();
  std::size_t stubsAtStart = 0;
  kovo::qel::CaptureSink sink;
};

TEST_F(InProcessSessionTest, ClientReadsTheCountAndLeavesNoStubBehind) {
  {
    auto client = vpbc::IServer::Connect();
    ASSERT_NE(nullptr, client);
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<vpbc::ServerProxy>(client));

    auto counter = client->get();
    ASSERT_NE(nullptr, counter);
    // The counter came over the connection: a proxy, not the server's object.
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<brix::corekit::wirex::IProxy>(counter));
    EXPECT_NE(std::shared_ptr<brix::iface::vexo::ICounterServer>(server->counter), counter);
    EXPECT_EQ(INT64_C(1234567890123), counter->GetCount());

    server->counter->value = -5;
    EXPECT_EQ(-5, counter->GetCount());
    // A second get on the same connection gives the same counter proxy.
    EXPECT_EQ(counter, client->get());
    EXPECT_GT(GetRuntimeStats().stubs, stubsAtStart);
  }
  EXPECT_EQ(stubsAtStart, GetRuntimeStats().stubs);
  EXPECT_EQ(0u, sink.CountText("Negative reference count"));
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_F(InProcessSessionTest, EachConnectOpensItsOwnConnectionWithItsOwnAggregate) {
  const auto clientsAtStart = GetRuntimeStats().clientConnections;
  {
    auto first = std::dynamic_pointer_cast<vpbc::ServerProxy>(vpbc::IServer::Connect());
    auto second = std::dynamic_pointer_cast<vpbc::ServerProxy>(vpbc::IServer::Connect());
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(clientsAtStart + 2, GetRuntimeStats().clientConnections);
    EXPECT_NE(first->GetConnectionHandler(), second->GetConnectionHandler());
    ASSERT_NE(nullptr, first->GetBrokers());
    EXPECT_NE(first->GetBrokers(), second->GetBrokers());
    EXPECT_NE(nullptr, first->GetBrokers()->vexoprinterbillingcounterBroker);
    EXPECT_NE(nullptr, first->GetBrokers()->vexoBroker);

    auto firstCounter = first->get();
    auto secondCounter = second->get();
    ASSERT_NE(nullptr, firstCounter);
    ASSERT_NE(nullptr, secondCounter);
    EXPECT_NE(firstCounter, secondCounter);
    EXPECT_EQ(INT64_C(1234567890123), firstCounter->GetCount());
    EXPECT_EQ(INT64_C(1234567890123), secondCounter->GetCount());
  }
  EXPECT_EQ(clientsAtStart, GetRuntimeStats().clientConnections);
  EXPECT_EQ(stubsAtStart, GetRuntimeStats().stubs);
  EXPECT_EQ(0u, sink.CountText("Negative reference count"));
  EXPECT_TRUE(sink.Logs().empty());
}

}  // namespace
