// Dropping the last reference to a proxy never hangs: from whichever thread
// lets go last while others call through the same connection, while the
// connection is being closed, on a connection that is already dead (where
// nothing may wait for an answer that cannot come), from inside a call the
// server is serving, and across processes while the server is killed or
// frozen. Each scenario runs its threads under a watchdog whose bound only
// means "hung"; nothing is timed.

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "kovo/qel/CaptureSink.h"
#include "reliability/PeerServer.h"
#include "reliability/Watchdog.h"

namespace {

using brix::corekit::wirex::GetRuntimeStats;
using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;
using vpbc_reliability::Eventually;
using vpbc_reliability::PeerServer;
using vpbc_reliability::ThreadGroup;

constexpr std::int64_t kPages = 4096;
constexpr const char* kLostGet =
    "The connection was lost unexpectedly during method call but 'Server.get' has a return value or out params!";

std::string& RuntimeFolder() {
  static std::string folder;
  return folder;
}

class Counter : public ICounterServer {
 public:
  Counter() { ++live; }
  ~Counter() override { --live; }
  std::int64_t GetCount() override { return kPages; }
  static inline std::atomic<int> live{0};
};

// A server in this process. Its get can run a hook first (under the hook's
// own lock, which is never held while the hook's work runs).
class LocalServer : public IServer {
 public:
  std::shared_ptr<ICounterServer> get() override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook.swap(hook_);
    }
    if (hook) hook();
    return std::make_shared<Counter>();
  }
  // Runs `hook` once, inside the next get.
  void OnNextGet(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  static void Publish(std::shared_ptr<LocalServer> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::mutex mutex_;
  std::function<void()> hook_;
};

bool NothingLeft() {
  const auto stats = GetRuntimeStats();
  return stats.clientConnections == 0 && stats.proxies == 0 && stats.serverConnections == 0 && stats.stubs == 0 &&
         Counter::live.load() == 0;
}

std::string Leftovers() {
  const auto s = GetRuntimeStats();
  return "clientConnections=" + std::to_string(s.clientConnections) + " proxies=" + std::to_string(s.proxies) +
         " serverConnections=" + std::to_string(s.serverConnections) + " stubs=" + std::to_string(s.stubs) +
         " counters=" + std::to_string(Counter::live.load());
}

// Calls through `server` until a call fails or `stop` is set; counts what
// happened. Every reference it took is dropped when it returns.
struct CallTally {
  std::atomic<long> ok{0};
  std::atomic<long> emptyGets{0};
  // get raised: a lost connection never does so (get logs and returns empty).
  std::atomic<long> failedGets{0};
  // GetCount raised the lost-connection error, or another one.
  std::atomic<long> failedCounts{0};
  std::atomic<long> otherFailedCounts{0};
  std::atomic<long> wrong{0};
  long Failures() const {
    return emptyGets.load() + failedGets.load() + failedCounts.load() + otherFailedCounts.load();
  }
};

void CallUntilFailure(std::shared_ptr<IServer> server, CallTally& tally, const std::atomic<bool>& stop,
                      long maxCalls) {
  for (long i = 0; i < maxCalls && !stop.load(); ++i) {
    std::shared_ptr<ICounterServer> counter;
    try {
      counter = server->get();
    } catch (const std::exception&) {
      ++tally.failedGets;
      return;
    }
    if (!counter) {
      ++tally.emptyGets;
      return;
    }
    try {
      if (counter->GetCount() != kPages) ++tally.wrong;
    } catch (const brix::corekit::wirex::ConnectionLostError&) {
      ++tally.failedCounts;
      return;
    } catch (const std::exception&) {
      ++tally.otherFailedCounts;
      return;
    }
    ++tally.ok;
  }
}

// Where the server runs: in this process (calls go through the in-process
// transport), or in the end-to-end tests' peer program (this process is the
// client; no server is registered here, so Connect takes the socket).
enum class Transport { kInProcess, kSocket };

const char* Name(Transport transport) { return transport == Transport::kInProcess ? "InProcess" : "Socket"; }
std::string TransportName(const ::testing::TestParamInfo<Transport>& info) { return Name(info.param); }
void PrintTo(Transport transport, std::ostream* out) { *out << Name(transport); }

class TeardownTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::kInProcess) {
      server_ = std::make_shared<LocalServer>();
      LocalServer::Publish(server_);
      return;
    }
#ifndef VPBC_TEST_PEER
    GTEST_SKIP() << "the test peer program is not built";
#else
    peer_ = std::make_unique<PeerServer>(
        std::vector<std::string>{VPBC_TEST_PEER, "server", "--pages", std::to_string(kPages)}, RuntimeFolder());
    ASSERT_TRUE(peer_->Published()) << peer_->Child().Stderr();
#endif
  }
  void TearDown() override {
    if (GetParam() == Transport::kInProcess) {
      LocalServer::Withdraw();
      server_.reset();
    } else {
      peer_.reset();
    }
    EXPECT_TRUE(Eventually(NothingLeft)) << Leftovers();
  }
  // Ends the server while calls run: withdrawn (on a thread of `threads`,
  // since the withdrawal waits for the calls it cuts off), or killed.
  void EndServer(ThreadGroup& threads) {
    if (GetParam() == Transport::kInProcess) {
      threads.Spawn("withdraw", [] { LocalServer::Withdraw(); });
    } else {
      peer_->Child().Signal(SIGKILL);
    }
  }

  std::shared_ptr<LocalServer> server_;  // in process
  std::unique_ptr<PeerServer> peer_;     // across processes
};

// Scenarios that only one transport can stage.
class InProcessTeardownTest : public TeardownTest {};
class SocketTeardownTest : public TeardownTest {};

// Eight threads, each calling through its own copy of `server` (see
// CallUntilFailure); thread t makes at most callsOf(t) calls.
void SpawnCallers(ThreadGroup& threads, const std::shared_ptr<IServer>& server, CallTally& tally,
                  const std::atomic<bool>& stop, const std::function<long(int)>& callsOf) {
  for (int t = 0; t < 8; ++t)
    threads.Spawn("caller " + std::to_string(t), [copy = server, &tally, &stop, calls = callsOf(t)] {
      CallUntilFailure(copy, tally, stop, calls);
    });
}

// Eight threads share one proxy and call through it; each lets go at its own
// point, so any of them may be the one whose drop sends the release. Repeated
// so that the last drop lands on different threads.
TEST_P(InProcessTeardownTest, LastDropFromWhicheverThreadLetsGoLast) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto proxy = IServer::Connect();
    ASSERT_NE(proxy, nullptr);
    CallTally tally;
    std::atomic<bool> stop{false};
    ThreadGroup threads;
    SpawnCallers(threads, proxy, tally, stop, [round](int t) { return 5 + (t * 7 + round) % 23; });
    proxy.reset();
    std::string hung;
    ASSERT_TRUE(threads.JoinAll(vpbc_reliability::kHungAfter, &hung)) << "hung: " << hung;
    EXPECT_EQ(tally.Failures() + tally.wrong.load(), 0);
    EXPECT_TRUE(Eventually(NothingLeft)) << Leftovers();
  }
}

// Eight threads read counters over a connection without pause while eight
// others hold copies of the server's proxy and let go one after another: the
// last of them sends the release on the same connection, in the midst of the
// reads, and every read still gets its answer.
TEST_P(TeardownTest, LastDropWhileOthersCallThroughTheConnection) {
  auto proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<long> failures{0};
  ThreadGroup readers;
  for (int t = 0; t < 8; ++t) {
    auto counter = proxy->get();
    ASSERT_NE(counter, nullptr);
    readers.Spawn("reader " + std::to_string(t), [c = std::move(counter), &stop, &reads, &failures]() mutable {
      while (!stop.load()) {
        try {
          if (c->GetCount() != kPages) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
        ++reads;
      }
      c.reset();
    });
  }
  ASSERT_TRUE(Eventually([&] { return reads.load() >= 100; }));
  ThreadGroup droppers;
  for (int t = 0; t < 8; ++t)
    droppers.Spawn("dropper " + std::to_string(t), [copy = proxy, t, &reads]() mutable {
      // Each lets go after a different number of reads by the others.
      const long until = reads.load() + 20 * t;
      while (reads.load() < until) std::this_thread::yield();
      copy.reset();
    });
  proxy.reset();
  std::string hung;
  ASSERT_TRUE(droppers.JoinAll(vpbc_reliability::kHungAfter, &hung)) << "hung: " << hung;
  const long readsAtLastDrop = reads.load();
  ASSERT_TRUE(Eventually([&] { return reads.load() >= readsAtLastDrop + 100; }));
  stop = true;
  ASSERT_TRUE(readers.JoinAll(vpbc_reliability::kHungAfter, &hung)) << "hung: " << hung;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(GetRuntimeStats().proxies, 0u);
}

// The server goes away (withdrawn, closing every connection, or killed)
// while eight threads call through one connection (over several lanes, when
// the server is another process) and then drop their references: the calls
// in flight fail as a lost connection, each lost get is logged once, and
// every drop completes.
TEST_P(TeardownTest, DropsWhileTheServerGoesAway) {
  kovo::qel::CaptureSink sink;
  auto proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  CallTally tally;
  std::atomic<bool> stop{false};
  ThreadGroup threads;
  SpawnCallers(threads, proxy, tally, stop, [](int) { return 1000000L; });
  proxy.reset();
  ASSERT_TRUE(Eventually([&] { return tally.ok.load() >= 200; }));
  EndServer(threads);
  std::string hung;
  ASSERT_TRUE(threads.JoinAll(vpbc_reliability::kHungAfter, &hung)) << "hung: " << hung;
  EXPECT_EQ(tally.wrong.load(), 0);
  EXPECT_EQ(tally.Failures(), 8) << "every caller ends on one failed call";
  EXPECT_EQ(tally.failedGets.load(), 0) << "a get cut off by the server's end is a lost connection";
  EXPECT_EQ(tally.otherFailedCounts.load(), 0) << "a count cut off by the server's end is a lost connection";
  EXPECT_EQ(sink.CountText(kLostGet), static_cast<std::size_t>(tally.emptyGets.load()));
}

// The server withdraws from inside the get it is serving: the reply cannot
// be made on the closed connection, and the caller sees a lost connection
// (one fatal entry, an empty result), not a failed call.
TEST_P(InProcessTeardownTest, WithdrawalInsideAGetLosesTheConnection) {
  kovo::qel::CaptureSink sink;
  auto caller = IServer::Connect();
  ASSERT_NE(caller, nullptr);
  server_->OnNextGet([] { LocalServer::Withdraw(); });
  std::shared_ptr<ICounterServer> result;
  bool raised = false;
  ASSERT_TRUE(vpbc_reliability::CompletesWithin([&] {
    try {
      result = caller->get();
    } catch (const std::exception&) {
      raised = true;
    }
  }));
  EXPECT_FALSE(raised);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(sink.CountText(kLostGet), 1u);
  EXPECT_EQ(caller->get(), nullptr);
  EXPECT_EQ(sink.CountText(kLostGet), 2u);
  caller.reset();
  EXPECT_TRUE(Eventually(NothingLeft)) << Leftovers();
}

// Once the connection is dead nothing can answer a release: proxies and
// counters dropped then, from several threads at once, must not wait for one.
TEST_P(InProcessTeardownTest, DropsOnADeadConnectionDoNotWait) {
  kovo::qel::CaptureSink sink;
  std::vector<std::shared_ptr<IServer>> proxies;
  std::vector<std::shared_ptr<ICounterServer>> counters;
  for (int i = 0; i < 4; ++i) {
    proxies.push_back(IServer::Connect());
    ASSERT_NE(proxies.back(), nullptr);
    for (int j = 0; j < 3; ++j) {
      counters.push_back(proxies.back()->get());
      ASSERT_NE(counters.back(), nullptr);
    }
  }
  LocalServer::Withdraw();
  // The server's side let go of everything at close, without the clients.
  EXPECT_TRUE(Eventually([] { return Counter::live.load() == 0 && GetRuntimeStats().stubs == 0; }))
      << Leftovers();
  EXPECT_EQ(proxies[0]->get(), nullptr);
  EXPECT_EQ(sink.CountText(kLostGet), 1u);

  ThreadGroup threads;
  for (std::size_t i = 0; i < counters.size(); ++i)
    threads.Spawn("counter " + std::to_string(i), [c = std::move(counters[i])]() mutable { c.reset(); });
  for (std::size_t i = 0; i < proxies.size(); ++i)
    threads.Spawn("proxy " + std::to_string(i), [p = std::move(proxies[i])]() mutable { p.reset(); });
  std::string hung;
  ASSERT_TRUE(threads.JoinAll(vpbc_reliability::kHungAfter, &hung)) << "hung: " << hung;
  EXPECT_TRUE(Eventually(NothingLeft)) << Leftovers();
  EXPECT_EQ(sink.CountText(kLostGet), 1u) << "a release on a dead connection logs nothing";
}

// The server's get drops the last reference to a proxy (and a counter) of
// another connection to the same server: that release is served while this
// call is still being served.
TEST_P(InProcessTeardownTest, DropFromInsideACallTheServerIsServing) {
  auto caller = IServer::Connect();
  auto other = IServer::Connect();
  ASSERT_NE(caller, nullptr);
  ASSERT_NE(other, nullptr);
  auto otherCounter = other->get();
  ASSERT_NE(otherCounter, nullptr);
  auto held = std::make_shared<std::vector<std::shared_ptr<void>>>();
  held->push_back(std::move(other));
  held->push_back(std::move(otherCounter));
  server_->OnNextGet([held] { held->clear(); });
  std::shared_ptr<ICounterServer> result;
  ASSERT_TRUE(vpbc_reliability::CompletesWithin([&] { result = caller->get(); }));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetCount(), kPages);
  result.reset();
  caller.reset();
  EXPECT_TRUE(Eventually(NothingLeft)) << Leftovers();
}

// The same from inside a call on the very connection the release goes out
// on: the server's get drops the last reference to a counter of its caller's
// connection (in one process the release is served on the calling thread,
// within the call being served).
TEST_P(InProcessTeardownTest, DropFromInsideACallOnTheSameConnection) {
  auto caller = IServer::Connect();
  ASSERT_NE(caller, nullptr);
  auto counter = caller->get();
  ASSERT_NE(counter, nullptr);
  auto held = std::make_shared<std::vector<std::shared_ptr<void>>>();
  held->push_back(std::move(counter));
  server_->OnNextGet([held] { held->clear(); });
  std::shared_ptr<ICounterServer> result;
  ASSERT_TRUE(vpbc_reliability::CompletesWithin([&] { result = caller->get(); }));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetCount(), kPages);
  result.reset();
  caller.reset();
  EXPECT_TRUE(Eventually(NothingLeft)) << Leftovers();
}

// A frozen server answers nothing: a GetCount and the release of the last
// proxy reference both wait. They must both end once the server dies.
TEST_P(SocketTeardownTest, DropsWaitingOnAFrozenServerEndWhenItDies) {
  auto proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  ASSERT_TRUE(peer_->Freeze());
  std::atomic<int> started{0};
  ThreadGroup threads;
  threads.Spawn("GetCount", [c = std::move(counter), &started]() mutable {
    ++started;
    try {
      c->GetCount();
    } catch (const std::exception&) {
    }
    c.reset();
  });
  threads.Spawn("last drop", [p = std::move(proxy), &started]() mutable {
    ++started;
    p.reset();
  });
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));
  peer_->Child().Signal(SIGKILL);
  std::string hung;
  ASSERT_TRUE(threads.JoinAll(vpbc_reliability::kHungAfter, &hung)) << "hung: " << hung;
}

INSTANTIATE_TEST_SUITE_P(Transports, TeardownTest, ::testing::Values(Transport::kInProcess, Transport::kSocket),
                         TransportName);
INSTANTIATE_TEST_SUITE_P(Transports, InProcessTeardownTest, ::testing::Values(Transport::kInProcess), TransportName);
INSTANTIATE_TEST_SUITE_P(Transports, SocketTeardownTest, ::testing::Values(Transport::kSocket), TransportName);

}  // namespace

int main(int argc, char** argv) {
  RuntimeFolder() = vpbc_test::MakeTemporaryFolder("vpbc-teardown");
  ::setenv("WIREX_RUNTIME_DIR", RuntimeFolder().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  vpbc_test::RemoveFolder(RuntimeFolder());
  return status;
}
