// A scope over calls to a server published in this process: each call runs
// on the caller's thread, so a scope bounds it only by having passed before
// it starts. Such a call is refused as a socket's call is given up (get with
// its connection, GetCount alone); a release and a call already running go
// to their end; Connect is refused before it begins.
#include "client/InProcessChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "brix/corekit/wirex/ScopedCallDeadline.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "kovo/qel/CaptureSink.h"

namespace {

namespace wirex = brix::corekit::wirex;
using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;
using wirex::CallDeadline;
using wirex::DeadlineExceededError;
using wirex::ScopedCallDeadline;

constexpr const char* kLostGet =
    "The connection was lost unexpectedly during method call but 'Server.get' has a return value or out params!";

// Counts its calls; while `outlast` is set, a call returns only once the
// caller's scope (the call runs on the caller's thread) has passed.
class Counter final : public ICounterServer {
 public:
  std::int64_t GetCount() override {
    ++calls;
    if (outlast) {
      const ScopedCallDeadline* scope = ScopedCallDeadline::Current();
      while (scope != nullptr && ScopedCallDeadline::Clock::now() < scope->Deadline()) {
        std::this_thread::yield();
      }
    }
    return 7;
  }
  std::atomic<int> calls{0};
  bool outlast = false;
};

class Server final : public IServer {
 public:
  std::shared_ptr<ICounterServer> get() override {
    ++gets;
    return counter;
  }
  static void Publish(std::shared_ptr<Server> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::atomic<int> gets{0};
};

// Waits for the scope to pass: the state, not a guessed time.
void AwaitPassed(const ScopedCallDeadline& scope) {
  while (ScopedCallDeadline::Clock::now() < scope.Deadline()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct InProcessScopeTest : ::testing::Test {
  void SetUp() override { Server::Publish(server); }
  void TearDown() override { Server::Withdraw(); }
  std::shared_ptr<Server> server = std::make_shared<Server>();
};

// GetCount past the scope is not run and raises, the connection untouched:
// the next call has its count.
TEST_F(InProcessScopeTest, AGetCountPastItsScopeIsRefusedAloneBeforeItRuns) {
  auto proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  {
    const ScopedCallDeadline scope(std::chrono::milliseconds(1));
    AwaitPassed(scope);
    try {
      counter->GetCount();
      ADD_FAILURE() << "a count past the scope";
    } catch (const DeadlineExceededError& e) {
      EXPECT_EQ(e.Deadline().source, CallDeadline::Source::kScope);
      EXPECT_EQ(e.Deadline().boundMs, 1);
      EXPECT_FALSE(e.ConnectionClosed()) << e.what();
    }
  }
  EXPECT_EQ(server->counter->calls.load(), 0);
  EXPECT_EQ(counter->GetCount(), 7);
}

// get past its scope closes its connection, as over a socket: its later
// calls are lost ones.
TEST_F(InProcessScopeTest, AGetPastItsScopeClosesItsConnection) {
  auto proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  const int gets = server->gets.load();
  {
    const ScopedCallDeadline scope(std::chrono::milliseconds(1));
    AwaitPassed(scope);
    try {
      proxy->get();
      ADD_FAILURE() << "a counter past the scope";
    } catch (const DeadlineExceededError& e) {
      EXPECT_TRUE(e.ConnectionClosed()) << e.what();
    }
  }
  EXPECT_EQ(server->gets.load(), gets);
  EXPECT_THROW(counter->GetCount(), wirex::ConnectionLostError);
  kovo::qel::CaptureSink sink;
  EXPECT_EQ(proxy->get(), nullptr);
  EXPECT_EQ(sink.CountText(kLostGet), 1u);
}

// A release past the scope is served all the same: the server end lets go
// of the counter's stub at once.
TEST_F(InProcessScopeTest, AReleasePastItsScopeIsStillServed) {
  auto proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  const std::size_t stubs = wirex::GetRuntimeStats().stubs;
  {
    const ScopedCallDeadline scope(std::chrono::milliseconds(1));
    AwaitPassed(scope);
    EXPECT_NO_THROW(counter.reset());
  }
  EXPECT_EQ(wirex::GetRuntimeStats().stubs, stubs - 1);
}

// A call that started before the deadline is not given up: it cannot be,
// on the caller's own thread; its count comes, however late.
TEST_F(InProcessScopeTest, ACallRunningAtTheDeadlineRunsToItsEnd) {
  auto proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  server->counter->outlast = true;
  // Far longer than the steps before the call, which must start within it.
  const ScopedCallDeadline scope(std::chrono::milliseconds(1000));
  EXPECT_EQ(counter->GetCount(), 7);
  EXPECT_GE(ScopedCallDeadline::Clock::now(), scope.Deadline());
}

// Connect under a scope that has passed tries nothing.
TEST_F(InProcessScopeTest, AConnectPastItsScopeIsRefusedNamingTheScope) {
  const std::size_t connections = wirex::GetRuntimeStats().clientConnections;
  const ScopedCallDeadline scope(std::chrono::milliseconds(1));
  AwaitPassed(scope);
  try {
    IServer::Connect();
    ADD_FAILURE() << "connected past the scope";
  } catch (const wirex::ConnectError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot connect to service \"VEXOPRINTERBILLINGCOUNTER\" in this process: the thread's "
              "ScopedCallDeadline of 1 ms passed before the connect began");
  }
  EXPECT_EQ(wirex::GetRuntimeStats().clientConnections, connections);
}

}  // namespace
