// Calls served concurrently by a server process's bounded pool of workers:
// a slow call holds up no other call, calls past the workers wait and are
// all answered, releases racing hand-outs of the same object keep the counts
// exact, and idle connections cost the server no thread.
// This test process is the client; the server is a copy of this binary in a
// role of Roles.h: "gated" (a get that waits at a gate the test opens, so a
// call takes as long as the test wants without a timed sleep) or "server".

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "reliability/PeerServer.h"
#include "reliability/Roles.h"
#include "reliability/Watchdog.h"

namespace {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;
using vpbc_reliability::Eventually;
using vpbc_reliability::kHungAfter;
using vpbc_reliability::PeerServer;
using vpbc_reliability::ThreadGroup;

constexpr std::int64_t kPages = 7321;

std::string& RuntimeFolder() {
  static std::string folder;
  return folder;
}

std::unique_ptr<PeerServer> StartServer(std::vector<std::string> role, std::vector<std::string> environment = {}) {
  std::vector<std::string> argv{vpbc_reliability::SelfPath(), "--role"};
  argv.insert(argv.end(), role.begin(), role.end());
  return std::make_unique<PeerServer>(std::move(argv), RuntimeFolder(), false, std::move(environment));
}

// Sends a command to the gated server and reads lines until one is `line`.
bool Expect(PeerServer& server, const std::string& command, const std::string& line) {
  if (!command.empty() && !server.Child().WriteLine(command)) return false;
  for (;;) {
    auto got = server.Child().ReadLine(kHungAfter);
    if (!got) return false;
    if (*got == line) return true;
  }
}

// While one get waits at the gate, other threads call on the same
// connection and on another one, and all of them are answered. The calls
// beside the slow one on its connection go over a lane of their own: on
// POSIX the server then holds more data connections than the two Connects
// made.
TEST(ConcurrentCallsTest, ASlowCallHoldsUpNoOtherCall) {
  auto server = StartServer({"gated", std::to_string(kPages)});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
#ifndef _WIN32
  const std::size_t descriptors = server->OpenDescriptors();
#endif
  auto shared = IServer::Connect();
  auto other = IServer::Connect();
  ASSERT_TRUE(shared && other);
  auto counter = shared->get();
  auto otherCounter = other->get();
  ASSERT_TRUE(counter && otherCounter);

  ASSERT_TRUE(Expect(*server, "shut", "gate shut"));
  std::atomic<bool> slowDone{false};
  ThreadGroup slow;
  slow.Spawn("slow get", [&] {
    auto held = shared->get();
    EXPECT_TRUE(held);
    slowDone = true;
  });
  ASSERT_TRUE(Expect(*server, "", "waiting 1"));

  std::atomic<int> answered{0};
  ThreadGroup fast;
  for (int t = 0; t < 4; ++t) {
    fast.Spawn("fast " + std::to_string(t), [&, t] {
      auto& target = t % 2 == 0 ? counter : otherCounter;
      for (int i = 0; i < 50; ++i) {
        if (target->GetCount() == kPages) ++answered;
      }
    });
  }
  std::string hung;
  ASSERT_TRUE(fast.JoinAll(kHungAfter, &hung)) << "held up: " << hung;
  EXPECT_EQ(answered.load(), 200);
  EXPECT_FALSE(slowDone.load()) << "the slow call was meant to be still waiting";
#ifndef _WIN32
  EXPECT_GE(server->OpenDescriptors(), descriptors + 3) << "no lane beside the slow call's data connection";
#endif

  ASSERT_TRUE(Expect(*server, "open", "gate open"));
  ASSERT_TRUE(slow.JoinAll(kHungAfter, &hung)) << "hung: " << hung;
  EXPECT_TRUE(slowDone.load());
  counter.reset();
  otherCounter.reset();
  shared.reset();
  other.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}

// With two workers and no more allowed, six slow calls on one connection:
// two run at a time, the others wait for a worker, and every one is answered
// once the gate opens.
TEST(ConcurrentCallsTest, MoreSlowCallsThanWorkersWaitAndNoneIsLost) {
  auto server =
      StartServer({"gated", std::to_string(kPages)}, {"WIREX_SERVER_THREADS=2", "WIREX_MAX_SERVER_THREADS=2"});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  auto proxy = IServer::Connect();
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(Expect(*server, "shut", "gate shut"));

  constexpr int kCalls = 6;
  std::atomic<int> answered{0};
  ThreadGroup callers;
  for (int t = 0; t < kCalls; ++t) {
    callers.Spawn("caller " + std::to_string(t), [&, copy = proxy] {
      auto counter = copy->get();
      if (counter && counter->GetCount() == kPages) ++answered;
    });
  }
  // Both workers are taken by waiting calls; the rest wait for them.
  ASSERT_TRUE(Expect(*server, "", "waiting 2"));
  ASSERT_TRUE(Expect(*server, "open", "gate open"));
  std::string hung;
  ASSERT_TRUE(callers.JoinAll(kHungAfter, &hung)) << "hung: " << hung;
  EXPECT_EQ(answered.load(), kCalls);
  ASSERT_TRUE(Expect(*server, "most", "most 2")) << "the pool ran more calls at once than it has workers";
  proxy.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}

// Workers that keep a connection whose calls come back to back still serve
// the others: with four workers and no more allowed, two clients call 200
// times each in a row (on Linux the two workers that may keep do, each
// waiting on its client's socket alone), two gets wait at the shut gate on
// the other two, and a fifth client's call is answered all the same (a
// keeper waiting for its client is nudged to the others); then the kept
// clients leave and the server ends their connections, and a server with a
// kept client connected quits.
TEST(ConcurrentCallsTest, WorkersKeepingAConnectionServeOthersWhenTheRestAreHeld) {
  auto server =
      StartServer({"gated", std::to_string(kPages)}, {"WIREX_SERVER_THREADS=4", "WIREX_MAX_SERVER_THREADS=4"});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  struct Client {
    std::shared_ptr<IServer> proxy;
    std::shared_ptr<ICounterServer> counter;
  };
  const auto connect = [] {
    Client client{IServer::Connect(), nullptr};
    if (client.proxy) client.counter = client.proxy->get();
    return client;
  };
  const auto backToBack = [](std::vector<Client>& clients) {
    std::atomic<int> right{0};
    ThreadGroup callers;
    for (Client& client : clients) {
      callers.Spawn("back to back", [&right, counter = client.counter] {
        for (int i = 0; i < 200; ++i) {
          if (counter->GetCount() == kPages) ++right;
        }
      });
    }
    std::string hung;
    EXPECT_TRUE(callers.JoinAll(kHungAfter, &hung)) << "hung: " << hung;
    return right.load();
  };
  std::vector<Client> kept{connect(), connect()};
  Client late = connect();
  for (const Client& client : {kept[0], kept[1], late}) ASSERT_TRUE(client.counter);
  EXPECT_EQ(backToBack(kept), 400);

  ASSERT_TRUE(Expect(*server, "shut", "gate shut"));
  std::atomic<int> answered{0};
  ThreadGroup held;
  for (int i = 0; i < 2; ++i) {
    held.Spawn("held " + std::to_string(i), [&] {
      auto client = IServer::Connect();
      auto counter = client ? client->get() : nullptr;
      if (counter && counter->GetCount() == kPages) ++answered;
    });
  }
  ASSERT_TRUE(Expect(*server, "", "waiting 2"));
  std::atomic<std::int64_t> lateCount{0};
  ThreadGroup lateCaller;
  lateCaller.Spawn("late", [&] { lateCount = late.counter->GetCount(); });
  std::string hung;
  EXPECT_TRUE(lateCaller.JoinAll(kHungAfter, &hung)) << "a call waited while workers kept idle connections";
  EXPECT_EQ(lateCount.load(), kPages);
  ASSERT_TRUE(Expect(*server, "open", "gate open"));
  ASSERT_TRUE(held.JoinAll(kHungAfter, &hung)) << "hung: " << hung;
  EXPECT_EQ(answered.load(), 2);

  late = Client{};
  kept.clear();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  std::vector<Client> again{connect()};
  ASSERT_TRUE(again[0].counter);
  EXPECT_EQ(backToBack(again), 200);
  EXPECT_TRUE(server->Quit()) << "a server with a kept connection open did not quit";
}

// Calls that block are each given a worker: 32 callers call a get that waits
// at the shut gate, and all 32 are inside it at once (the pool grows past its
// core for them); once the gate opens every one is answered and the pool
// shrinks back to the threads it ran before. 32 clients each on a connection
// of its own, with the default settings and with the 2 workers of a 2-CPU
// machine; and 32 threads of one client on its one connection (its lanes),
// which, alone, gets every worker.
TEST(ConcurrentCallsTest, BlockingCallsOfManyClientsAreAllInFlightAtOnce) {
  constexpr int kCallers = 32;
  struct Row {
    const char* name;
    std::vector<std::string> environment;
    bool oneConnection;
  };
  const std::vector<Row> rows{{"own connections, default settings", {}, false},
                              {"own connections, 2 workers", {"WIREX_SERVER_THREADS=2"}, false},
                              {"one connection, 2 workers", {"WIREX_SERVER_THREADS=2"}, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = StartServer({"gated", std::to_string(kPages)}, row.environment);
    ASSERT_TRUE(server->Published()) << server->Child().Stderr();
    std::vector<std::shared_ptr<IServer>> clients;
    for (int i = 0; i < kCallers; ++i) {
      clients.push_back(row.oneConnection && i > 0 ? clients.front() : IServer::Connect());
      ASSERT_TRUE(clients.back()) << "client " << i;
    }
    const std::size_t threadsBefore = server->Threads();
    ASSERT_TRUE(Expect(*server, "shut", "gate shut"));
    std::atomic<int> answered{0};
    ThreadGroup callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.Spawn("caller " + std::to_string(i), [&, client = clients[static_cast<std::size_t>(i)]] {
        auto counter = client->get();
        if (counter && counter->GetCount() == kPages) ++answered;
      });
    }
    ASSERT_TRUE(Expect(*server, "", "waiting " + std::to_string(kCallers)))
        << "not every blocking call got a worker";
    ASSERT_TRUE(Expect(*server, "open", "gate open"));
    std::string hung;
    ASSERT_TRUE(callers.JoinAll(kHungAfter, &hung)) << "hung: " << hung;
    EXPECT_EQ(answered.load(), kCallers);
    EXPECT_TRUE(Eventually([&] { return server->Threads() <= threadsBefore; }))
        << "the server runs " << server->Threads() << " threads, " << threadsBefore << " before the calls";
    clients.clear();
    EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
    EXPECT_TRUE(server->Quit());
  }
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A server that cannot start the workers it wants (the system refuses the
// threads: here its address space is nearly spent) serves with those it has:
// one entry says so, the calls past its workers wait for them, and all are
// answered. (A sanitizer's shadow memory leaves no room to limit.)
TEST(ConcurrentCallsTest, AServerRefusedMoreThreadsServesWithThoseItHas) {
  constexpr int kClients = 8;
  auto server = StartServer({"gated", std::to_string(kPages)}, {"WIREX_SERVER_THREADS=2"});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  std::vector<std::shared_ptr<IServer>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(IServer::Connect());
    ASSERT_TRUE(clients.back()) << "client " << i;
  }
  // Room for a thread's stack or two, not for the six more the calls want.
  ASSERT_TRUE(Expect(*server, "room 20", "room set"));
  ASSERT_TRUE(Expect(*server, "shut", "gate shut"));
  std::atomic<int> answered{0};
  ThreadGroup callers;
  for (int i = 0; i < kClients; ++i) {
    callers.Spawn("client " + std::to_string(i), [&, client = clients[static_cast<std::size_t>(i)]] {
      auto counter = client->get();
      if (counter && counter->GetCount() == kPages) ++answered;
    });
  }
  const std::string refused = "serving with the workers it has";
  ASSERT_TRUE(Expect(*server, "", "waiting 2"));
  EXPECT_TRUE(Eventually([&] { return server->Child().Stderr().find(refused) != std::string::npos; }))
      << server->Child().Stderr();
  ASSERT_TRUE(Expect(*server, "open", "gate open"));
  std::string hung;
  ASSERT_TRUE(callers.JoinAll(kHungAfter, &hung)) << "hung: " << hung;
  EXPECT_EQ(answered.load(), kClients);
  clients.clear();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
  const std::string log = server->Child().Stderr();
  const std::size_t first = log.find(refused);
  EXPECT_EQ(log.find(refused, first + 1), std::string::npos) << "logged more than once: " << log;
}
#endif

// The "shared" server hands out one counter while anyone holds it, so on
// one connection every get hands out the same stub while other threads
// release it: its count stays exact (never negative, the stub gone exactly
// when the last reference is given back).
TEST(ConcurrentCallsTest, ReleasesRacingGetsOfTheSameObjectKeepCountsExact) {
  auto server = StartServer({"server", std::to_string(kPages), "shared"});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  auto proxy = IServer::Connect();
  ASSERT_TRUE(proxy);
  std::atomic<int> wrong{0};
  ThreadGroup threads;
  for (int t = 0; t < 8; ++t) {
    threads.Spawn("thread " + std::to_string(t), [&, copy = proxy] {
      for (int i = 0; i < 200; ++i) {
        auto counter = copy->get();
        if (!counter || counter->GetCount() != kPages) ++wrong;
      }
    });
  }
  std::string hung;
  ASSERT_TRUE(threads.JoinAll(kHungAfter, &hung)) << "hung: " << hung;
  EXPECT_EQ(wrong.load(), 0);
  // The connection still serves, and holds only the registered object.
  auto counter = proxy->get();
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->GetCount(), kPages);
  counter.reset();
  EXPECT_TRUE(server->Becomes("stubs=1 serverConnections=1 counters=0")) << server->Stats();
  proxy.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_EQ(server->Child().Stderr().find("Negative reference count"), std::string::npos) << server->Child().Stderr();
  EXPECT_TRUE(server->Quit());
}

// Hundreds of open, idle connections: the server comes back to exactly the
// threads it ran with none (a pool grown meanwhile, when its workers were
// all busy on a loaded machine, shrinks back once idle).
TEST(ConcurrentCallsTest, IdleConnectionsCostTheServerNoThread) {
  auto server = StartServer({"server", std::to_string(kPages), "shared"}, {"WIREX_SERVER_THREADS=4"});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  const std::size_t threadsBefore = server->Threads();
  ASSERT_NE(threadsBefore, 0u) << "the server's threads cannot be counted";
  constexpr int kConnections = 300;
  std::vector<std::shared_ptr<IServer>> held;
  for (int i = 0; i < kConnections; ++i) {
    held.push_back(IServer::Connect());
    ASSERT_TRUE(held.back()) << "connection " << i;
  }
  EXPECT_TRUE(server->Becomes("stubs=" + std::to_string(kConnections) + " serverConnections=" +
                              std::to_string(kConnections) + " counters=0"))
      << server->Stats();
  EXPECT_TRUE(Eventually([&] { return server->Threads() == threadsBefore; }))
      << server->Threads() << " threads with " << kConnections << " idle connections, " << threadsBefore << " before";
  // Each still answers.
  auto counter = held.back()->get();
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->GetCount(), kPages);
  counter.reset();
  held.clear();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(Eventually([&] { return server->Threads() == threadsBefore; }));
  EXPECT_TRUE(server->Quit());
}

}  // namespace

int main(int argc, char** argv) {
  if (vpbc_reliability::IsRole(argc, argv)) return vpbc_reliability::RunRole(argc, argv);
  RuntimeFolder() = vpbc_test::MakeTemporaryFolder("vpbc-concurrent");
  ::setenv("WIREX_RUNTIME_DIR", RuntimeFolder().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  vpbc_test::RemoveFolder(RuntimeFolder());
  return status;
}
