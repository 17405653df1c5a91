// A process may end without tidying up: a server that never withdraws, a
// client whose references live in static variables and are released only by
// static destruction, after the libraries' own statics may be gone. Either
// way the process must end cleanly (status 0, no sanitizer report), and the
// server that the client leaves must drop what the client held.
//
// This binary is also the exiting processes: "--role exit-publishing" and
// "--role exit-holding" (below), and the server ("--role server", Roles.h).

#include <csignal>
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

namespace {

using vpbc_reliability::kHungAfter;
using vpbc_reliability::PeerServer;
using vpbc_reliability::SelfPath;

constexpr std::int64_t kPages = 1234;

// Held until static destruction in the exit-holding role.
std::shared_ptr<brix::iface::vexoprinterbillingcounter::IServer> heldServer;
std::shared_ptr<brix::iface::vexo::ICounterServer> heldCounter;

// Publishes (on the socket of its runtime folder, and in the process), takes
// one connection of its own to itself, and returns from main with both still
// there.
int ExitPublishing() {
  using vpbc_reliability::roles::Server;
  Server::Publish(std::make_shared<Server>(kPages, true));
  heldServer = brix::iface::vexoprinterbillingcounter::IServer::Connect();
  if (!heldServer) return 3;
  heldCounter = heldServer->get();
  if (!heldCounter || heldCounter->GetCount() != kPages) return 3;
  std::cout << "published" << std::endl;
  return 0;
}

// Connects to a server in another process and returns from main holding the
// server's proxy and a counter in static variables.
int ExitHolding() {
  heldServer = brix::iface::vexoprinterbillingcounter::IServer::Connect();
  if (!heldServer) return 3;
  heldCounter = heldServer->get();
  if (!heldCounter || heldCounter->GetCount() != kPages) return 3;
  std::cout << "holding" << std::endl;
  return 0;
}

vpbc_test::ExitStatus RunToEnd(const std::string& role, const std::string& folder, std::string& output,
                               std::string& errors) {
  vpbc_test::ChildOptions options;
  options.argv = {SelfPath(), "--role", role};
  options.env = vpbc_test::SocketEnvironment(folder);
  vpbc_test::ChildProcess child(options);
  output = child.ReadRemainingOutput(kHungAfter);
  auto status = child.Wait(kHungAfter);
  errors = child.Stderr();
  if (!status) {
    child.Signal(SIGKILL);
    return vpbc_test::ExitStatus{false, 0, SIGKILL};
  }
  return *status;
}

TEST(ProcessExitTest, AServerThatNeverWithdrawsEndsCleanly) {
  const std::string folder = vpbc_test::MakeTemporaryFolder("vpbc-exit");
  std::string output, errors;
  const auto status = RunToEnd("exit-publishing", folder, output, errors);
  EXPECT_TRUE(status.Succeeded()) << status.ToString() << "\n" << errors;
  EXPECT_EQ(output, "published\n");
  vpbc_test::RemoveFolder(folder);
}

TEST(ProcessExitTest, AClientHoldingReferencesInStaticsEndsCleanly) {
  const std::string folder = vpbc_test::MakeTemporaryFolder("vpbc-exit");
  {
    PeerServer server({SelfPath(), "--role", "server", std::to_string(kPages), "fresh"}, folder);
    ASSERT_TRUE(server.Published()) << server.Child().Stderr();
    std::string output, errors;
    const auto status = RunToEnd("exit-holding", folder, output, errors);
    EXPECT_TRUE(status.Succeeded()) << status.ToString() << "\n" << errors;
    EXPECT_EQ(output, "holding\n");
    EXPECT_TRUE(server.BecomesIdle()) << server.Stats();
    EXPECT_TRUE(server.Quit());
  }
  vpbc_test::RemoveFolder(folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--role" && std::string(argv[2]) == "exit-publishing")
    return ExitPublishing();
  if (argc == 3 && std::string(argv[1]) == "--role" && std::string(argv[2]) == "exit-holding") return ExitHolding();
  if (vpbc_reliability::IsRole(argc, argv)) return vpbc_reliability::RunRole(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
