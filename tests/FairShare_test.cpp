// A server shares its workers fairly among its clients: while hostile peers
// keep it saturated with pipelined requests, a good client that comes along
// has its hello answered and its calls served in turn with theirs, not after
// everything they have queued.
// This test process is the good client; the server is a copy of this binary
// in its server role (Roles.h), the flood a vpbc_test_peer in swarm mode.

#include <cstdint>
#include <cstdlib>
#include <iostream>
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

using brix::iface::vexoprinterbillingcounter::IServer;
using vpbc_reliability::kHungAfter;
using vpbc_reliability::PeerServer;

constexpr std::int64_t kPages = 6240;

std::string& RuntimeFolder() {
  static std::string folder;
  return folder;
}

#ifndef _WIN32
// The replies the swarm has had so far.
std::int64_t Answered(vpbc_test::ChildProcess& swarm) {
  if (!swarm.WriteLine("status")) return -1;
  const std::string line = swarm.ReadLine(kHungAfter).value_or("");
  if (line.rfind("answered ", 0) != 0) return -1;
  return std::stoll(line.substr(9));
}

// 16 peers pipeline requests on links of their own and read the replies, as
// fast as the server answers. Meanwhile a good client connects, gets the
// counter, reads it and drops it, again and again: every hello is answered
// and every reply comes while the flood goes on, and the flood gets only so
// many replies while the good client waits for each of its own. Served after
// whatever the flood had queued, as a server that serves each read's
// requests before anything read later did, a cycle of the good client's
// five exchanges took some 200,000 of the flood's replies; served in turn,
// a few thousand (each exchange waits for the 16 peers' turns ahead of it,
// 64 requests each).
TEST(FairShareTest, AGoodClientIsServedInTurnWhileSixteenPeersFlood) {
  constexpr int kCycles = 10;
  constexpr std::int64_t kFloodRepliesPerCycle = 40000;
  PeerServer server({vpbc_reliability::SelfPath(), "--role", "server", std::to_string(kPages), "shared"},
                    RuntimeFolder(), false);
  ASSERT_TRUE(server.Published()) << server.Child().Stderr();
  vpbc_test::ChildOptions options;
  options.argv = {VPBC_TEST_PEER, "swarm", "16"};
  options.env = vpbc_test::SocketEnvironment(RuntimeFolder());
  vpbc_test::ChildProcess swarm(options);
  ASSERT_EQ(swarm.ReadLine(kHungAfter).value_or(""), "swarming 16") << swarm.Stderr();

  const std::int64_t atStart = Answered(swarm);
  ASSERT_GE(atStart, 0) << swarm.Stderr();
  std::int64_t during = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::int64_t before = Answered(swarm);
    auto client = IServer::Connect();
    ASSERT_TRUE(client) << "the hello or the handshake was not answered";
    auto counter = client->get();
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->GetCount(), kPages);
    counter.reset();
    client.reset();
    const std::int64_t after = Answered(swarm);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, before);
    during += after - before;
  }
  // The flood went on all along: it was served while the good client was.
  EXPECT_GT(Answered(swarm), atStart);
  EXPECT_LE(during, kCycles * kFloodRepliesPerCycle)
      << "the flood had " << during / kCycles << " replies per cycle of the good client";
  std::cout << "flood replies per cycle of the good client: " << during / kCycles << std::endl;

  swarm.CloseStdin();
  const auto status = swarm.Wait(kHungAfter);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded()) << status->ToString() << " " << swarm.Stderr();
  EXPECT_TRUE(server.BecomesIdle()) << server.Stats();
  EXPECT_TRUE(server.Quit());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (vpbc_reliability::IsRole(argc, argv)) return vpbc_reliability::RunRole(argc, argv);
  RuntimeFolder() = vpbc_test::MakeTemporaryFolder("vpbc-fair");
  ::setenv("WIREX_RUNTIME_DIR", RuntimeFolder().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  vpbc_test::RemoveFolder(RuntimeFolder());
  return status;
}
