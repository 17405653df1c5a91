// Soak: many client processes, each with several threads, connect, call,
// hold, drop and reconnect against one server process for SOAK_SECONDS
// (default 20; 6 on Windows, where wine starts a process many times slower
// and the suite's time is short); a share of them is killed (SIGKILL,
// TerminateProcess on Windows) at a random point of its life and replaced.
// Throughout, every call of a client that is not killed must be answered
// correctly. Afterwards the server must hold exactly what it held at the
// start (no stub, no connection, no counter, the same number of open
// descriptors; on Windows of handles, or a few more that the thread library
// makes late), must never have logged a negative reference
// count, and must still serve a new client.
//
// This binary is also the server and the client processes ("--role", Roles.h).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ProcessProbe.h"
#include "reliability/PeerServer.h"
#include "reliability/Roles.h"
#include "reliability/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using vpbc_reliability::Eventually;
using vpbc_reliability::kHungAfter;
using vpbc_reliability::PeerServer;
using vpbc_reliability::SelfPath;
using vpbc_test::ChildOptions;
using vpbc_test::ChildProcess;

constexpr std::int64_t kPages = 31337;
constexpr int kClientSlots = 6;      // client processes running at once
constexpr int kThreadsPerClient = 4;
constexpr int kKillOneIn = 3;        // every third client is killed midway

int SoakSeconds() {
  const char* text = std::getenv("SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
#ifdef _WIN32
  constexpr int kDefault = 6;
#else
  constexpr int kDefault = 20;
#endif
  return seconds > 0 ? seconds : kDefault;
}

struct Client {
  std::unique_ptr<ChildProcess> process;
  std::optional<std::chrono::steady_clock::time_point> killAt;
  bool killed = false;
};

struct Tally {
  int started = 0;
  int finished = 0;
  int killed = 0;
  long calls = 0;
  long connects = 0;
  std::vector<std::string> failures;
};

// Reads the figures a churn client printed at its end.
void Collect(Client& client, Tally& tally) {
  const auto status = client.process->Wait(kHungAfter);
  if (!status) {
    tally.failures.push_back("a client did not end: " + client.process->Stderr());
    return;
  }
  if (client.killed) {
    ++tally.killed;
    return;
  }
  const std::string line = client.process->ReadLine(kHungAfter).value_or("");
  long calls = 0;
  long connects = 0;
  if (!status->Succeeded() || std::sscanf(line.c_str(), "churn calls=%ld connects=%ld", &calls, &connects) != 2) {
    tally.failures.push_back(status->ToString() + " \"" + line + "\" " + client.process->Stderr());
    return;
  }
  ++tally.finished;
  tally.calls += calls;
  tally.connects += connects;
}

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = vpbc_test::MakeTemporaryFolder("vpbc-soak");
    server_ = std::make_unique<PeerServer>(
        std::vector<std::string>{SelfPath(), "--role", "server", std::to_string(kPages), "fresh"}, folder_, true);
    ASSERT_TRUE(server_->Published()) << server_->Child().Stderr();
  }

  std::unique_ptr<ChildProcess> StartClient(std::chrono::milliseconds life) {
    ChildOptions options;
    options.argv = {SelfPath(), "--role", "churn", std::to_string(kThreadsPerClient), std::to_string(life.count()),
                    std::to_string(kPages)};
    options.env = vpbc_test::SocketEnvironment(folder_);
    return std::make_unique<ChildProcess>(options);
  }

  std::size_t OpenHandles() const { return vpbc_test::ProcessProbe::OpenHandles(server_->Child().Pid()); }

  std::string folder_;
  std::unique_ptr<PeerServer> server_;
};

TEST_F(SoakTest, ManyClientsChurnAgainstOneServerAndLeaveNothingBehind) {
  ASSERT_EQ(server_->Stats(), PeerServer::kIdle);
  // 0 where they cannot be counted (wine keeps no handle count).
  const std::size_t descriptorsAtStart = OpenHandles();
  const std::size_t threadsAtStart = server_->Threads();
  const int seconds = SoakSeconds();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::minstd_rand random(20240611);

  Tally tally;
  std::vector<Client> clients(kClientSlots);
  while (std::chrono::steady_clock::now() < end) {
    for (Client& client : clients) {
      const auto now = std::chrono::steady_clock::now();
      if (client.process && !client.process->Wait(0ms)) {
        if (client.killAt && now >= *client.killAt && !client.killed) {
          client.process->Signal(SIGKILL);
          client.killed = true;
        }
        continue;
      }
      // Collected once only: the sweep after the loop must not read its
      // line a second time.
      if (client.process) Collect(client, tally);
      client = Client{};
      if (now >= end) break;
      const auto life = std::chrono::milliseconds(300 + random() % 1700);
      client = Client{StartClient(life), std::nullopt, false};
      if (++tally.started % kKillOneIn == 0) client.killAt = now + std::chrono::milliseconds(50 + random() % life.count());
    }
    // Paces the supervision loop only; every check below waits on a condition.
    std::this_thread::sleep_for(10ms);
  }
  for (Client& client : clients)
    if (client.process) Collect(client, tally);

  std::cout << "soak: " << seconds << " s, " << tally.started << " client processes of " << kThreadsPerClient
            << " threads (" << tally.killed << " killed midway), " << tally.calls << " calls, " << tally.connects
            << " connections by the clients that finished" << std::endl;
  RecordProperty("clients", tally.started);
  RecordProperty("killed", tally.killed);
  RecordProperty("calls", static_cast<int>(tally.calls));

  for (const auto& failure : tally.failures) ADD_FAILURE() << "client: " << failure;
  EXPECT_GT(tally.finished, 0);
  EXPECT_GT(tally.calls, 0);

  EXPECT_TRUE(server_->BecomesIdle()) << "the server still holds " << server_->Stats();
  // On Windows the first peers may make the system open what it keeps for
  // later ones, and a mutex of the thread library makes its kernel object at
  // its first contention, which may come late: a few handles more are no
  // leak, while a connection or a kill that leaked would show tens.
#ifdef _WIN32
  constexpr std::size_t kLateHandles = 4;
#else
  constexpr std::size_t kLateHandles = 0;
#endif
  if (descriptorsAtStart > 0) {
    EXPECT_TRUE(Eventually([&] {
      const std::size_t now = OpenHandles();
      return now >= descriptorsAtStart && now <= descriptorsAtStart + kLateHandles;
    })) << OpenHandles() << " descriptors open, " << descriptorsAtStart << " at the start";
  }
  EXPECT_TRUE(Eventually([&] { return server_->Threads() == threadsAtStart; }))
      << server_->Threads() << " threads, " << threadsAtStart << " at the start";

  // Still serving, and still clean after the last client.
  auto last = StartClient(300ms);
  const auto status = last->Wait(kHungAfter);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded()) << status->ToString() << " " << last->Stderr();
  EXPECT_TRUE(server_->BecomesIdle()) << server_->Stats();
  EXPECT_EQ(server_->Child().Stderr().find("Negative reference count"), std::string::npos) << server_->Child().Stderr();
  EXPECT_TRUE(server_->Quit()) << server_->Child().Stderr();
}

}  // namespace

int main(int argc, char** argv) {
  if (vpbc_reliability::IsRole(argc, argv)) return vpbc_reliability::RunRole(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
