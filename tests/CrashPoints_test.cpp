// Crash at every point of a client session: a relay between a client and a
// real server process forwards the runtime's frames one by one and, after
// frame N (or half of it), kills the client or the server (SIGKILL, or
// TerminateProcess on Windows). The side that
// lives on must come through whole:
//  - server killed (the client is this test process): every blocked call
//    returns, every step fails the way the frame it was cut at says, each
//    lost get is logged exactly once, and afterwards no connection, proxy or
//    runtime thread is left;
//  - client killed (a child process running the same session): the server
//    drops everything of that connection (its stubs and the counters they
//    held), logs no negative count, and serves the next client as before.
//
// This binary is also the client child ("--role session", Roles.h).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ProcessProbe.h"
#include "TransportEndpoint.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "kovo/qel/CaptureSink.h"
#include "reliability/FrameRelay.h"
#include "reliability/PeerServer.h"
#include "reliability/Roles.h"
#include "reliability/Session.h"
#include "reliability/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using vpbc_reliability::Cut;
using vpbc_reliability::Direction;
using vpbc_reliability::Eventually;
using vpbc_reliability::ExpectedOutcomes;
using vpbc_reliability::FrameRelay;
using vpbc_reliability::PeerServer;
using vpbc_reliability::Outcome;
using vpbc_reliability::RelayPlan;
using vpbc_reliability::Script;
using vpbc_reliability::ScriptFrames;
using vpbc_reliability::StepKind;
using vpbc_reliability::StepResult;
using vpbc_test::ChildOptions;
using vpbc_test::ChildProcess;

#ifdef VPBC_TEST_PEER
constexpr const char* kPeer = VPBC_TEST_PEER;
#else
constexpr const char* kPeer = nullptr;
#endif
constexpr const char* kService = "VEXOPRINTERBILLINGCOUNTER";
constexpr std::int64_t kPages = 777123;
constexpr auto kHung = vpbc_reliability::kHungAfter;
constexpr const char* kLostGet =
    "The connection was lost unexpectedly during method call but 'Server.get' has a return value or out params!";

// The folder where this process (and its client children) look for the
// service: the relay listens there. Set in main before the runtime reads it.
std::string& RelayFolder() {
  static std::string folder;
  return folder;
}

std::size_t ThreadCount() { return vpbc_test::ProcessProbe::Threads(vpbc_test::ProcessProbe::Self()); }

// The frames the session puts on the wire when nothing is cut, as a label
// per frame ("Hello", "GetReply", ...), with their direction and kind.
struct ExpectedFrame {
  int connection;
  Direction direction;
  std::uint8_t kind;
  std::string label;
};

std::vector<ExpectedFrame> ExpectedFrames() {
  constexpr std::uint8_t kHello = 1, kHelloAck = 2, kRequest = 3, kReply = 4, kLaneKey = 8;
  std::vector<ExpectedFrame> frames;
  for (const auto& step : Script()) {
    auto pair = [&](const std::string& what) {
      frames.push_back({step.connection, Direction::kToServer, kRequest, what + "Request"});
      frames.push_back({step.connection, Direction::kToClient, kReply, what + "Reply"});
    };
    switch (step.kind) {
      case StepKind::kConnect:
        frames.push_back({step.connection, Direction::kToServer, kHello, "Hello"});
        frames.push_back({step.connection, Direction::kToServer, kRequest, "HandshakeRequest"});
        frames.push_back({step.connection, Direction::kToClient, kHelloAck, "HelloAck"});
        frames.push_back({step.connection, Direction::kToClient, kReply, "HandshakeReply"});
        break;
      case StepKind::kGet:
        if (step.laneKey) {
          frames.push_back({step.connection, Direction::kToServer, kLaneKey, "LaneKey"});
          frames.push_back({step.connection, Direction::kToServer, kRequest, "GetRequest"});
          frames.push_back({step.connection, Direction::kToClient, kReply, "LaneKeyReply"});
          frames.push_back({step.connection, Direction::kToClient, kReply, "GetReply"});
        } else {
          pair("Get");
        }
        break;
      case StepKind::kCount:
        pair("GetCount");
        break;
      case StepKind::kDropCounter:
        pair("CounterRelease");
        break;
      case StepKind::kDropServer:
        pair("ServerRelease");
        break;
    }
  }
  return frames;
}

// A client child running the session through the relay folder.
std::unique_ptr<ChildProcess> StartSessionChild() {
  ChildOptions options;
  options.argv = {vpbc_reliability::SelfPath(), "--role", "session", std::to_string(kPages)};
  options.env = vpbc_test::SocketEnvironment(RelayFolder());
  return std::make_unique<ChildProcess>(options);
}

std::string Describe(const std::vector<Outcome>& outcomes) {
  std::string text;
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    text += std::string(i ? ", " : "") + Script()[i].name + ":" + vpbc_reliability::ToText(outcomes[i]);
  return text;
}

// Runs the session on a thread of its own; nothing when it has not ended
// within kHung (a hung call), in which case the thread is left behind.
std::optional<std::vector<StepResult>> RunSessionBounded() {
  auto done = std::make_shared<std::promise<std::vector<StepResult>>>();
  auto result = done->get_future();
  std::thread([done] { done->set_value(vpbc_reliability::RunSession(kPages)); }).detach();
  if (result.wait_for(kHung) != std::future_status::ready) return std::nullopt;
  return result.get();
}

class CrashPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kPeer == nullptr) {
      GTEST_SKIP() << "the test peer program is not built";
    }
    server_ = std::make_unique<PeerServer>(std::vector<std::string>{kPeer, "server", "--pages", std::to_string(kPages)},
                                           vpbc_test::MakeTemporaryFolder("vpbc-crash-server"), true);
    ASSERT_TRUE(server_->Published()) << "the server did not publish: " << server_->Child().Stderr();
  }

  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Child().Stderr().find("Negative reference count"), std::string::npos);
    }
  }

  std::string RelayPath() const { return vpbc_test::TransportEndpoint::Of(kService, RelayFolder()); }

  std::unique_ptr<PeerServer> server_;
};

// The session as it runs when nothing is cut: the frames are the ones every
// crash point below is named after, and every step succeeds.
TEST_F(CrashPointsTest, SessionFramesAreTheExpectedOnes) {
  kovo::qel::CaptureSink sink;
  FrameRelay relay(RelayPath(), server_->SocketPath(), RelayPlan{});
  auto results = RunSessionBounded();
  ASSERT_TRUE(results.has_value()) << "the session hung";
  relay.Stop();

  std::vector<Outcome> outcomes;
  for (const auto& r : *results) outcomes.push_back(r.outcome);
  EXPECT_EQ(Describe(outcomes), Describe(ExpectedOutcomes(0, Cut::kWhole)));
  EXPECT_TRUE(sink.Logs().empty());

  const auto expected = ExpectedFrames();
  const auto frames = relay.Frames();
  ASSERT_EQ(frames.size(), expected.size());
  ASSERT_EQ(static_cast<int>(expected.size()), ScriptFrames());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1) + " " + expected[i].label);
    EXPECT_EQ(frames[i].connection, expected[i].connection);
    EXPECT_EQ(frames[i].direction, expected[i].direction);
    EXPECT_EQ(frames[i].kind, expected[i].kind);
  }
  EXPECT_TRUE(server_->BecomesIdle()) << server_->Stats();
}

struct CrashPoint {
  int frame;
  bool killServer;  // otherwise the client
  Cut cut;
};

void PrintTo(const CrashPoint& p, std::ostream* out) {
  *out << "kill the " << (p.killServer ? "server" : "client") << (p.cut == Cut::kWhole ? " after" : " midway through")
       << " frame " << p.frame;
}

std::string Name(const ::testing::TestParamInfo<CrashPoint>& info) {
  const CrashPoint& p = info.param;
  std::ostringstream name;
  name << "Frame" << (p.frame < 10 ? "0" : "") << p.frame << "_" << ExpectedFrames()[p.frame - 1].label << "_Kill"
       << (p.killServer ? "Server" : "Client") << (p.cut == Cut::kWhole ? "After" : "Midway");
  return name.str();
}

std::vector<CrashPoint> AllCrashPoints() {
  std::vector<CrashPoint> points;
  for (int frame = 1; frame <= ScriptFrames(); ++frame)
    for (bool killServer : {true, false})
      for (Cut cut : {Cut::kWhole, Cut::kHalf}) points.push_back({frame, killServer, cut});
  return points;
}

class CrashPointTest : public CrashPointsTest, public ::testing::WithParamInterface<CrashPoint> {};

TEST_P(CrashPointTest, SurvivorComesThroughWhole) {
  const CrashPoint point = GetParam();
  std::atomic<ChildProcess*> victim{nullptr};
  RelayPlan plan;
  plan.frame = point.frame;
  plan.cut = point.cut;
  // The client is known only once its process runs, and the relay may reach
  // the cut first: wait for it.
  plan.action = [&victim] {
    const auto deadline = std::chrono::steady_clock::now() + kHung;
    ChildProcess* process = victim.load();
    while (process == nullptr && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      process = victim.load();
    }
    if (process != nullptr) process->Kill();
  };

  if (point.killServer) {
    victim = &server_->Child();
    kovo::qel::CaptureSink sink;
    // A sanitizer's runtime may start a thread of its own with the first
    // thread of the process: let that happen before counting.
    std::thread([] {}).join();
    const std::size_t threadsBefore = ThreadCount();
    auto relay = std::make_unique<FrameRelay>(RelayPath(), server_->SocketPath(), plan);
    auto results = RunSessionBounded();
    ASSERT_TRUE(results.has_value()) << "a call of the session hung after the server was killed";
    ASSERT_TRUE(relay->WaitForCut(kHung));
    relay.reset();

    // Every step failed exactly the way its place in the session says.
    std::vector<Outcome> outcomes;
    for (const auto& r : *results) outcomes.push_back(r.outcome);
    const auto expected = ExpectedOutcomes(point.frame, point.cut);
    EXPECT_EQ(Describe(outcomes), Describe(expected));
    for (std::size_t i = 0; i < results->size(); ++i)
      if ((*results)[i].kind == StepKind::kCount && outcomes[i] == Outcome::kOk) {
        SCOPED_TRACE(Script()[i].name);
        EXPECT_EQ((*results)[i].detail, std::to_string(kPages));
      }

    // One fatal entry per lost get and per lost handshake, nothing else.
    std::size_t lostGets = 0;
    std::size_t lostConnects = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i] != Outcome::kEmpty) continue;
      (Script()[i].kind == StepKind::kGet ? lostGets : lostConnects) += 1;
    }
    std::size_t fatal = 0;
    for (const auto& record : sink.Logs())
      if (record.component == "VEXOPRINTERBILLINGCOUNTER") {
        ++fatal;
        EXPECT_EQ(record.severity, 1);
        EXPECT_EQ(record.code, 11504);
      }
    EXPECT_EQ(sink.CountText(kLostGet), lostGets);
    EXPECT_EQ(fatal, lostGets + lostConnects);

    // Nothing of the lost connection is left in this process.
    EXPECT_TRUE(Eventually([] {
      const auto stats = brix::corekit::wirex::GetRuntimeStats();
      return stats.clientConnections == 0 && stats.proxies == 0;
    }));
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore; }))
        << ThreadCount() << " threads, " << threadsBefore << " before the session";
    const auto status = server_->Child().Wait(kHung);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->exited);
    server_.reset();
    return;
  }

  // The client dies; the server lives on.
  const std::size_t serverThreads = server_->Threads();
  {
    FrameRelay relay(RelayPath(), server_->SocketPath(), plan);
    auto client = StartSessionChild();
    victim = client.get();
    ASSERT_TRUE(relay.WaitForCut(kHung)) << "the session never reached frame " << point.frame;
    const auto status = client->Wait(kHung);
    ASSERT_TRUE(status.has_value()) << "the killed client did not end";
    // After the very last frame the client may have ended on its own first.
    if (point.frame < ScriptFrames()) {
      EXPECT_EQ(status->signal, SIGKILL) << status->ToString();
    }
  }
  EXPECT_TRUE(server_->BecomesIdle()) << "the server still holds " << server_->Stats();
  EXPECT_TRUE(Eventually([&] { return server_->Threads() == serverThreads; }))
      << "the server runs " << server_->Threads() << " threads, " << serverThreads << " before the client came";

  // And it serves the next client as if nothing had happened: this process,
  // which costs no process start (a row's dearest step under wine).
  {
    FrameRelay relay(RelayPath(), server_->SocketPath(), RelayPlan{});
    auto results = RunSessionBounded();
    ASSERT_TRUE(results.has_value()) << "the next client's session hung";
    std::vector<Outcome> outcomes;
    for (const auto& r : *results) {
      outcomes.push_back(r.outcome);
      if (r.kind == StepKind::kCount && r.outcome == Outcome::kOk) {
        EXPECT_EQ(r.detail, std::to_string(kPages));
      }
    }
    EXPECT_EQ(Describe(outcomes), Describe(ExpectedOutcomes(0, Cut::kWhole)));
  }
  EXPECT_TRUE(server_->BecomesIdle()) << "the server still holds " << server_->Stats();
  EXPECT_TRUE(server_->Quit()) << server_->Child().Stderr();
}

INSTANTIATE_TEST_SUITE_P(EveryFrame, CrashPointTest, ::testing::ValuesIn(AllCrashPoints()), Name);

}  // namespace

int main(int argc, char** argv) {
  if (vpbc_reliability::IsRole(argc, argv)) return vpbc_reliability::RunRole(argc, argv);
  RelayFolder() = vpbc_test::MakeTemporaryFolder("vpbc-crash-relay");
  ::setenv("WIREX_RUNTIME_DIR", RelayFolder().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  vpbc_test::RemoveFolder(RelayFolder());
  return status;
}
