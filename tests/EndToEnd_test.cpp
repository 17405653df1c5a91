// Real processes over the real local transport (Unix sockets, or named pipes
// on Windows): the demo programs and the test peer (tests/peer) against each
// other and against this process.
//
// Every wait is bounded so that a hang fails the test instead of stalling it;
// the bounds are generous and nothing here measures speed.
//
// On Windows the cases that need POSIX are left out: a client of another
// user (uids), the raw-socket peer, and the stop signals (the demo server
// stops on the end of its input there instead). A kill is TerminateProcess,
// which ChildProcess reports as SIGKILL.

#ifdef _WIN32
#include "WindowsApi.h"

#include <stdlib.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "kovo/qel/CaptureSink.h"

namespace {

namespace vpbc = brix::iface::vexoprinterbillingcounter;
using ::testing::HasSubstr;
using ::testing::Not;
using vpbc_test::ChildOptions;
using vpbc_test::ChildProcess;
using vpbc_test::ExitStatus;
using vpbc_test::Finished;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;
constexpr const char* kService = "VEXOPRINTERBILLINGCOUNTER";
constexpr const char* kLostInGet =
    "The connection was lost unexpectedly during method call but 'Server.get' has a return value or out params!";

#ifdef _WIN32
// The build names its programs by paths of the build machine; on Windows
// they sit beside this test program (one folder for every program and DLL),
// so they are found there by file name.
std::string BesideThisProgram(const std::string& buildPath) {
  char self[MAX_PATH + 1];
  DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
  std::string folder(self, n);
  folder.erase(folder.find_last_of("\\/") + 1);
  return folder + buildPath.substr(buildPath.find_last_of("\\/") + 1);
}
#else
std::string BesideThisProgram(const std::string& buildPath) { return buildPath; }
#endif

#if defined(VPBC_DEMO_SERVER) && defined(VPBC_DEMO_CLIENT) && defined(VPBC_TEST_PEER)
constexpr bool kProgramsBuilt = true;
const std::string kDemoServer = BesideThisProgram(VPBC_DEMO_SERVER);
const std::string kDemoClient = BesideThisProgram(VPBC_DEMO_CLIENT);
const std::string kPeer = BesideThisProgram(VPBC_TEST_PEER);
#else
constexpr bool kProgramsBuilt = false;
const std::string kDemoServer;
const std::string kDemoClient;
const std::string kPeer;
#endif

// The operator's tool, when the build made it.
#if defined(VPBC)
const std::string kVpbcTool = BesideThisProgram(VPBC);
#else
const std::string kVpbcTool;
#endif

void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// What the peer server reports for "stats".
struct Stats {
  long stubs = -1;
  long serverConnections = -1;
  long counters = -1;
  bool operator==(const Stats& o) const {
    return stubs == o.stubs && serverConnections == o.serverConnections && counters == o.counters;
  }
};

std::ostream& operator<<(std::ostream& out, const Stats& s) {
  return out << "stubs=" << s.stubs << " serverConnections=" << s.serverConnections << " counters=" << s.counters;
}


class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kProgramsBuilt) GTEST_SKIP() << "the demo programs and the test peer are not built";
    folder_ = ProcessFolder();
  }

  // This process reads WIREX_RUNTIME_DIR once, at its first connection, so
  // the folder is made once per test process, before any connection, and
  // kept until the process ends (even when the tests are repeated); each
  // test ends its servers, and a socket a killed server left behind is taken
  // over by the next one.
  static const std::string& ProcessFolder() {
    static const struct Folder {
      Folder() : path(vpbc_test::MakeTemporaryFolder("vpbc-e2e")) {
        SetEnvironment("WIREX_RUNTIME_DIR", path);
      }
      ~Folder() { vpbc_test::RemoveFolder(path); }
      std::string path;
    } folder;
    return folder.path;
  }

#ifdef _WIN32
  static std::unique_ptr<ChildProcess> Start(std::vector<std::string> argv, const std::string& folder) {
    ChildOptions options;
    options.argv = std::move(argv);
    options.env = vpbc_test::SocketEnvironment(folder);
    return std::make_unique<ChildProcess>(options);
  }

  // A demo server that has said it publishes (on Windows the first line of
  // its output is all it tells); `published` gets that line.
  static std::unique_ptr<ChildProcess> StartDemoServer(std::vector<std::string> args, const std::string& folder,
                                                       std::string* published = nullptr) {
    std::vector<std::string> argv = {kDemoServer};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<ChildProcess> server = Start(argv, folder);
    std::optional<std::string> line = server->ReadLine(kBound);
    bool ready = line && line->find("publishing") != std::string::npos;
    EXPECT_TRUE(ready) << line.value_or("(no line)") << "\n" << server->Stderr();
    if (published != nullptr) *published = line.value_or("");
    return ready ? std::move(server) : nullptr;
  }

  // The demo server stops on the end of its input on Windows.
  static void StopDemoServer(ChildProcess& server) { server.CloseStdin(); }
#else
  static std::unique_ptr<ChildProcess> Start(std::vector<std::string> argv, const std::string& folder,
                                             bool readyPipe = false, std::optional<uid_t> uid = std::nullopt) {
    ChildOptions options;
    options.argv = std::move(argv);
    options.env = vpbc_test::SocketEnvironment(folder);
    options.readyPipe = readyPipe;
    options.uid = uid;
    return std::make_unique<ChildProcess>(options);
  }

  // A demo server that has said "ready" on its fd 3; `published` gets the
  // line it then writes.
  static std::unique_ptr<ChildProcess> StartDemoServer(std::vector<std::string> args, const std::string& folder,
                                                       std::string* published = nullptr) {
    std::vector<std::string> argv = {kDemoServer, "--ready-fd", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<ChildProcess> server = Start(argv, folder, true);
    std::optional<std::string> ready = server->ReadReadyLine(kBound);
    EXPECT_EQ(ready, "ready") << server->Stderr();
    if (ready != "ready") return nullptr;
    if (published != nullptr) *published = server->ReadLine(kBound).value_or("");
    return server;
  }

  static void StopDemoServer(ChildProcess& server) { server.Signal(SIGTERM); }
#endif

  // A peer server that has said it publishes.
  static std::unique_ptr<ChildProcess> StartPeerServer(int pages) {
    std::unique_ptr<ChildProcess> server = Start({kPeer, "server", "--pages", std::to_string(pages)}, folder_);
    std::optional<std::string> line = server->ReadLine(kBound);
    bool published = line && line->find("publishing VEXOPRINTERBILLINGCOUNTER") != std::string::npos;
    EXPECT_TRUE(published) << line.value_or("(no line)") << "\n" << server->Stderr();
    return published ? std::move(server) : nullptr;
  }

  // A holding peer that has read the counter once.
  static std::unique_ptr<ChildProcess> StartHolder(int pages, const std::string& folder) {
    std::unique_ptr<ChildProcess> holder = Start({kPeer, "hold"}, folder);
    std::optional<std::string> line = holder->ReadLine(kBound);
    EXPECT_EQ(line, "holding " + std::to_string(pages)) << holder->Stderr();
    return line == "holding " + std::to_string(pages) ? std::move(holder) : nullptr;
  }

  static Finished Finish(ChildProcess& child) {
    Finished f = vpbc_test::Finish(child, kBound);
    if (f.killed) ADD_FAILURE() << "child " << child.Pid() << " did not end in time; killed";
    return f;
  }

#ifdef _WIN32
  static Finished Run(std::vector<std::string> argv, const std::string& folder) {
    std::unique_ptr<ChildProcess> child = Start(std::move(argv), folder);
    return Finish(*child);
  }
#else
  static Finished Run(std::vector<std::string> argv, const std::string& folder,
                      std::optional<uid_t> uid = std::nullopt) {
    std::unique_ptr<ChildProcess> child = Start(std::move(argv), folder, false, uid);
    return Finish(*child);
  }
#endif

  static Stats ReadStats(ChildProcess& server) {
    Stats s;
    if (!server.WriteLine("stats")) return s;
    std::optional<std::string> line = server.ReadLine(kBound);
    if (!line) return s;
    std::istringstream in(*line);
    std::string field;
    while (in >> field) {
      std::size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      long value = std::strtol(field.c_str() + eq + 1, nullptr, 10);
      std::string name = field.substr(0, eq);
      if (name == "stubs") s.stubs = value;
      if (name == "serverConnections") s.serverConnections = value;
      if (name == "counters") s.counters = value;
    }
    return s;
  }

  // The server notices a peer's end on its own threads, so its stats are
  // asked for again, a short while apart, until `wanted` holds or kBound
  // has passed. Returns the last stats read.
  static Stats AwaitStats(ChildProcess& server, const std::function<bool(const Stats&)>& wanted) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    Stats s = ReadStats(server);
    while (!wanted(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      s = ReadStats(server);
    }
    return s;
  }

  static void ExpectReads(const Finished& client, int pages) {
    EXPECT_TRUE(client.status.Succeeded()) << client;
    EXPECT_THAT(client.output, HasSubstr("connected")) << client;
    EXPECT_THAT(client.output, HasSubstr("get returned the counter")) << client;
    EXPECT_THAT(client.output, HasSubstr("the billing counter reads " + std::to_string(pages) + " pages")) << client;
  }

  static void QuitPeerServer(ChildProcess& server) {
    ASSERT_TRUE(server.WriteLine("quit"));
    Finished f = Finish(server);
    EXPECT_TRUE(f.status.Succeeded()) << f;
    EXPECT_THAT(f.errors, Not(HasSubstr("Negative reference count"))) << f;
  }

  static inline std::string folder_;
};

TEST_F(EndToEndTest, SeveralClientProcessesAndThisProcessReadTheCounterAtOnce) {
  std::string published;
  std::unique_ptr<ChildProcess> server = StartDemoServer({"--pages", "777"}, folder_, &published);
  ASSERT_TRUE(server);
  EXPECT_THAT(published, HasSubstr(std::string("publishing ") + kService + " in " + folder_));

  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(Start({kDemoClient}, folder_));
  std::shared_ptr<vpbc::IServer> here = vpbc::IServer::Connect();
  ASSERT_TRUE(here);
  std::shared_ptr<brix::iface::vexo::ICounterServer> counter = here->get();
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->GetCount(), 777);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    ExpectReads(Finish(*clients[i]), 777);
  }
  counter.reset();
  here.reset();

  StopDemoServer(*server);
  Finished f = Finish(*server);
  EXPECT_TRUE(f.status.Succeeded()) << f;
}

TEST_F(EndToEndTest, KilledClientsStubsAndCounterAreReleased) {
  std::unique_ptr<ChildProcess> server = StartPeerServer(5);
  ASSERT_TRUE(server);
  const Stats idle = ReadStats(*server);
  EXPECT_EQ(idle, (Stats{0, 0, 0}));

  std::unique_ptr<ChildProcess> holder = StartHolder(5, folder_);
  ASSERT_TRUE(holder);
  Stats held = ReadStats(*server);
  EXPECT_EQ(held.serverConnections, 1) << held;
  EXPECT_EQ(held.counters, 1) << held;
  EXPECT_GE(held.stubs, 2) << held << " (the server's stub and the counter's)";

  holder->Signal(SIGKILL);
  std::optional<ExitStatus> killed = holder->Wait(kBound);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_EQ(AwaitStats(*server, [&](const Stats& s) { return s == idle; }), idle);
  QuitPeerServer(*server);
}

TEST_F(EndToEndTest, KilledServerGivesThisProcessOneFatalEntryThenNoConnection) {
  std::unique_ptr<ChildProcess> server = StartPeerServer(9);
  ASSERT_TRUE(server);
  std::shared_ptr<vpbc::IServer> proxy = vpbc::IServer::Connect();
  ASSERT_TRUE(proxy);
  std::shared_ptr<brix::iface::vexo::ICounterServer> counter = proxy->get();
  ASSERT_TRUE(counter);
  ASSERT_EQ(counter->GetCount(), 9);

  server->Signal(SIGKILL);
  ASSERT_TRUE(server->Wait(kBound));
  // The counter's call raises the runtime's one lost-connection error (a
  // type exported across the libraries, caught here by its base), and
  // writes no entry of its own.
  {
    kovo::qel::CaptureSink capture;
    try {
      counter->GetCount();
      ADD_FAILURE() << "GetCount succeeded on a lost connection";
    } catch (const brix::corekit::wirex::Error& e) {
      EXPECT_NE(dynamic_cast<const brix::corekit::wirex::ConnectionLostError*>(&e), nullptr) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("CounterServer.GetCount"));
    }
    EXPECT_TRUE(capture.Logs().empty());
  }
  {
    kovo::qel::CaptureSink capture;
    EXPECT_EQ(proxy->get(), nullptr);
    std::vector<kovo::qel::Record> logs = capture.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].severity, 1);
    EXPECT_EQ(logs[0].code, 11504);
    EXPECT_EQ(logs[0].component, kService);
    EXPECT_EQ(logs[0].text, kLostInGet);
  }
  // Both releases meet the lost connection and must come back.
  counter.reset();
  proxy.reset();

  try {
    vpbc::IServer::Connect();
    ADD_FAILURE() << "Connect succeeded with no server";
  } catch (const brix::corekit::wirex::ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr(kService));
  }
}

#ifndef _WIN32
TEST_F(EndToEndTest, MalformedFramesCloseOnlyTheirOwnConnection) {
  std::unique_ptr<ChildProcess> server = StartPeerServer(31);
  ASSERT_TRUE(server);
  std::unique_ptr<ChildProcess> holder = StartHolder(31, folder_);
  ASSERT_TRUE(holder);
  const Stats held = ReadStats(*server);

  struct Row {
    const char* kind;
    bool afterHello;  // the bad bytes come where a hello, or where a request, belongs
  };
  for (Row row : {Row{"garbage", false}, Row{"oversized", false}, Row{"truncated", false}, Row{"garbage", true},
                  Row{"oversized", true}, Row{"truncated", true}}) {
    SCOPED_TRACE(std::string(row.kind) + (row.afterHello ? " after a hello" : ""));
    std::vector<std::string> argv = {kPeer, "raw", row.kind};
    if (row.afterHello) argv.push_back("--after-hello");
    Finished raw = Run(argv, folder_);
    EXPECT_TRUE(raw.status.Succeeded()) << raw;
    EXPECT_THAT(raw.output, HasSubstr("sent")) << raw;
    EXPECT_THAT(raw.output, HasSubstr("closed by server")) << raw;

    ExpectReads(Run({kDemoClient}, folder_), 31);
    ASSERT_TRUE(holder->WriteLine("call"));
    EXPECT_EQ(holder->ReadLine(kBound), "count 31") << holder->Stderr();
  }
  // Only the holder's connection is left, with what it holds.
  EXPECT_EQ(AwaitStats(*server, [&](const Stats& s) { return s == held; }), held);

  holder->CloseStdin();
  EXPECT_TRUE(Finish(*holder).status.Succeeded());
  QuitPeerServer(*server);
}

// Lanes spoken by hand (the peer's "lanes" mode) against a real server: a
// join is taken only under a live key, from the process of the connection
// (a forked child of the same user is refused), naming its modules, while
// the connection has fewer than 32 data connections; the lane frames out of
// protocol close their data connection with an entry; the first data
// connection and its lanes close together, either way round. Nothing of
// them is left in the server, which serves on.
TEST_F(EndToEndTest, LanesJoinOnlyTheirOwnConnectionAndCloseWithIt) {
  std::unique_ptr<ChildProcess> server = StartPeerServer(64);
  ASSERT_TRUE(server);
  Finished peer = Run({kPeer, "lanes"}, folder_);
  EXPECT_TRUE(peer.status.Succeeded()) << peer;
  std::vector<std::string> lines;
  std::istringstream out(peer.output);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_THAT(lines,
              ::testing::ElementsAre(
                  "lane-key: reply", "join wrong-key: refused no connection to join under that key",
                  "join other-process: refused a lane must come from the process of its connection",
                  "join wrong-modules: refused a lane must name the modules of its connection", "join right: ack",
                  "lane call: reply", "joins to the limit: 30 ack",
                  "join past the limit: refused the connection has 32 data connections already, or is closed",
                  "key taken: failed lanes refused: the key is taken or the connection is closing",
                  "second-key: closed", "short key: closed", "join malformed: closed",
                  "lanes after first closed: 31 of 31 ended", "join after closed: not joined",
                  "key on a lane: closed", "first after lane closed: ended", "lanes done"))
      << peer;
  // Each fault has its entry; those past the bound across peers (a few of
  // a code a second) are counted in a summary instead, which comes without
  // a further entry.
  const std::vector<std::string> entries = {
      "a join refused: a lane must come from the process of its connection; closing", "a second lane key; closing",
      "a lane key of 15 bytes; closing", "a malformed join (5 bytes); closing", "a lane key on a lane; closing"};
  const std::string summary = " more entries of code 3011 were left out";
  std::size_t missing = 0;
  long counted = 0;
  const auto accounted = [&] {
    const std::string log = server->Stderr();
    missing = 0;
    for (const std::string& entry : entries) missing += log.find(entry) == std::string::npos ? 1 : 0;
    counted = 0;
    for (std::size_t at = log.find(summary); at != std::string::npos; at = log.find(summary, at + 1)) {
      const std::size_t begin = log.rfind(": ", at) + 2;
      counted += std::stol(log.substr(begin, at - begin));
    }
    return missing <= static_cast<std::size_t>(counted);
  };
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!accounted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_LE(missing, static_cast<std::size_t>(counted)) << server->Stderr();
  EXPECT_EQ(AwaitStats(*server, [](const Stats& s) { return s == Stats{0, 0, 0}; }), (Stats{0, 0, 0}));
  ExpectReads(Run({kDemoClient}, folder_), 64);
  QuitPeerServer(*server);
}

// A fake server process answers the handshake with something that is not
// a handshake reply: Connect fails with ConnectError and nothing else, and
// hangs up on it.
TEST_F(EndToEndTest, MalformedHandshakeRepliesGiveConnectError) {
  struct Row {
    const char* kind;
    const char* why;
  };
  const Row rows[] = {
      {"huge-version", "handshake reply is malformed: its version text claims 2147483647 bytes, 6 follow"},
      {"short", "handshake reply is malformed: 2 bytes, too short"},
      {"failed",
       "the server failed the handshake: remote call failed (object 0, module \"vexoprinterbillingcounter\", method "
       "0): no handshake today"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    std::unique_ptr<ChildProcess> forger = Start({kPeer, "forge", row.kind}, folder_);
    ASSERT_EQ(forger->ReadLine(kBound), "listening") << forger->Stderr();
    try {
      vpbc::IServer::Connect();
      ADD_FAILURE() << "connected";
    } catch (const brix::corekit::wirex::ConnectError& e) {
      EXPECT_THAT(e.what(), HasSubstr(kService));
      EXPECT_THAT(e.what(), HasSubstr(row.why));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a ConnectError: " << e.what();
    }
    Finished f = Finish(*forger);
    EXPECT_TRUE(f.status.Succeeded()) << f;
    EXPECT_THAT(f.output, HasSubstr("answered")) << f;
  }
}

TEST_F(EndToEndTest, PeerOfAnotherUserIsRefused) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as uid 65534";
  // The other user must reach the folder, the socket and the client program;
  // the server's own peer check is then all that stands in its way.
  std::string folder = vpbc_test::MakeTemporaryFolder("vpbc-e2e-uid");
  struct RemoveAtEnd {
    std::string folder;
    ~RemoveAtEnd() { vpbc_test::RemoveFolder(folder); }
  } removeAtEnd{folder};
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  Finished help = Run({kDemoClient, "--help"}, folder, kNobody);
  if (!help.status.Succeeded())
    GTEST_SKIP() << "uid 65534 cannot run " << kDemoClient << " from this build folder: " << help;

  std::unique_ptr<ChildProcess> server = StartDemoServer({"--pages", "12"}, folder);
  ASSERT_TRUE(server);
  std::string socket = folder + "/" + kService;
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0) << socket;

  std::unique_ptr<ChildProcess> stranger = Start({kDemoClient}, folder, false, kNobody);
  pid_t strangerPid = stranger->Pid();
  Finished refused = Finish(*stranger);
  EXPECT_TRUE(refused.status.exited) << refused;
  EXPECT_NE(refused.status.code, 0) << refused;
  EXPECT_THAT(refused.output, Not(HasSubstr("reads"))) << refused;

  // The refusal is logged by the server's accept thread; wait for the entry.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  std::string serverLog = server->Stderr();
  while (serverLog.find("uid 65534") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    serverLog = server->Stderr();
  }
  std::vector<std::string> naming;
  std::istringstream lines(serverLog);
  for (std::string line; std::getline(lines, line);)
    if (line.find("uid 65534") != std::string::npos) naming.push_back(line);
  ASSERT_EQ(naming.size(), 1u) << serverLog;
  EXPECT_THAT(naming[0], HasSubstr("pid " + std::to_string(strangerPid)));

  ExpectReads(Run({kDemoClient}, folder), 12);
  server->Signal(SIGTERM);
  EXPECT_TRUE(Finish(*server).status.Succeeded());
}
#endif

TEST_F(EndToEndTest, ManyThreadsDroppingAndReacquiringLeaveNoStub) {
  std::unique_ptr<ChildProcess> server = StartPeerServer(1234);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<ChildProcess>> churners;
  for (int i = 0; i < 2; ++i) churners.push_back(Start({kPeer, "churn", "8", "200"}, folder_));
  for (std::size_t i = 0; i < churners.size(); ++i) {
    SCOPED_TRACE("churn process " + std::to_string(i));
    Finished f = Finish(*churners[i]);
    EXPECT_TRUE(f.status.Succeeded()) << f;
    EXPECT_THAT(f.output, HasSubstr("churn ok calls=1600")) << f;
  }
  Stats after = AwaitStats(*server, [](const Stats& s) { return s == Stats{0, 0, 0}; });
  EXPECT_EQ(after, (Stats{0, 0, 0}));
  QuitPeerServer(*server);
}

TEST_F(EndToEndTest, SecondServerIsRefusedUntilTheFirstDies) {
  std::unique_ptr<ChildProcess> first = StartDemoServer({"--pages", "1"}, folder_);
  ASSERT_TRUE(first);

  Finished second = Run({kDemoServer, "--pages", "2"}, folder_);
  EXPECT_TRUE(second.status.exited && second.status.code == 1) << second;
  EXPECT_THAT(second.errors, HasSubstr(std::string("vpbc_demo_server: cannot publish ") + kService)) << second;
  EXPECT_EQ(std::count(second.errors.begin(), second.errors.end(), '\n'), 1) << second;
  ExpectReads(Run({kDemoClient}, folder_), 1);

  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Wait(kBound));
  std::unique_ptr<ChildProcess> third = StartDemoServer({"--pages", "3"}, folder_);
  ASSERT_TRUE(third);
  ExpectReads(Run({kDemoClient}, folder_), 3);
  StopDemoServer(*third);
  EXPECT_TRUE(Finish(*third).status.Succeeded());
}

// POSIX: SIGTERM and SIGINT; Windows: the end of the server's input.
TEST_F(EndToEndTest, DemoServerWithdrawsAndExitsCleanlyWhenToldToStop) {
  struct Row {
    const char* how;
    std::function<void(ChildProcess&)> stop;
    bool withHolder;
  };
#ifdef _WIN32
  auto endOfInput = [](ChildProcess& server) { server.CloseStdin(); };
  const std::vector<Row> rows = {{"end of input", endOfInput, false}, {"end of input", endOfInput, true}};
#else
  auto sigterm = [](ChildProcess& server) { server.Signal(SIGTERM); };
  auto sigint = [](ChildProcess& server) { server.Signal(SIGINT); };
  const std::vector<Row> rows = {
      {"SIGTERM", sigterm, false}, {"SIGINT", sigint, false}, {"SIGTERM", sigterm, true}, {"SIGINT", sigint, true}};
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.how) + (row.withHolder ? ", a client holding references" : ""));
    std::unique_ptr<ChildProcess> server = StartDemoServer({}, folder_);
    ASSERT_TRUE(server);
    std::unique_ptr<ChildProcess> holder;
    if (row.withHolder) {
      holder = StartHolder(48213, folder_);
      ASSERT_TRUE(holder);
    }
    row.stop(*server);
    Finished f = Finish(*server);
    EXPECT_TRUE(f.status.Succeeded()) << f;
    EXPECT_THAT(f.output, HasSubstr("withdrawn")) << f;
    if (holder) {
      // The holder lost its server: a call fails (one fatal entry, which
      // does not end the process), and dropping its references comes back.
      ASSERT_TRUE(holder->WriteLine("call"));
      std::optional<std::string> line = holder->ReadLine(kBound);
      EXPECT_THAT(line.value_or("(none)"), HasSubstr("call failed"));
      holder->CloseStdin();
      Finished h = Finish(*holder);
      EXPECT_TRUE(h.status.Succeeded()) << h;
      EXPECT_THAT(h.errors, HasSubstr(kLostInGet)) << h;
    }
  }
}


// vpbc's word for each state a server can be in, against real processes:
// status in text and JSON with its exit code (LSB's for a status action),
// count with its own, and list. Each row puts a server in its state in a
// folder of its own. Every run carries WIREX_CONNECT_TIMEOUT_MS=600000, so a
// silent server is let go of within the bound only by --timeout 300, which
// nothing in those servers ever answers within.
TEST_F(EndToEndTest, VpbcSaysEachStateInTextJsonAndExitCode) {
  if (kVpbcTool.empty()) GTEST_SKIP() << "vpbc is not built";
#ifdef _WIN32
  const std::string uid = "null";  // an account has no number there
#else
  const std::string uid = std::to_string(::geteuid());
#endif
  // Every key of each command's JSON, present whether known or null.
  const std::vector<std::pair<std::string, std::vector<std::string>>> keys = {
      {"status", {"service", "state", "endpoint", "pid", "user", "userName", "reason", "version", "clientVersion"}},
      {"count", {"service", "state", "count", "error"}},
      {"list", {"folder", "services", "error"}}};
  struct Run {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> says;    // on standard output; "{pid}" is the server's
    std::vector<std::string> errors;  // on standard error
  };
  struct Row {
    const char* state;
    // The server that puts `folder` in the state, if any.
    std::function<std::unique_ptr<ChildProcess>(const std::string& folder)> start;
    std::function<void(ChildProcess&)> stop;
    std::vector<Run> runs;
  };
  const auto demo = [](const std::string& folder) { return StartDemoServer({"--pages", "61"}, folder); };
  const auto peer = [](std::vector<std::string> args, std::string ready) {
    return [args, ready](const std::string& folder) {
      std::vector<std::string> argv = {kPeer};
      argv.insert(argv.end(), args.begin(), args.end());
      std::unique_ptr<ChildProcess> server = Start(argv, folder);
      EXPECT_THAT(server->ReadLine(kBound).value_or("(none)"), HasSubstr(ready)) << server->Stderr();
      return server;
    };
  };
  const auto endInput = [](ChildProcess& server) { server.CloseStdin(); };
  const std::vector<Row> rows = {
      {"down", nullptr, nullptr,
       {{{"status"}, 3, {"state     down\n", "reason    nothing publishes the service"}, {}},
        {{"--json", "status"}, 3,
         {R"({"service":"VEXOPRINTERBILLINGCOUNTER","state":"down",)", R"("pid":null,"user":null,"userName":null,)",
          R"("version":null,"clientVersion":"18.0.0"})"},
         {}},
        {{"count"}, 1, {}, {"vpbc: no server (down): "}},
        {{"--json", "count"}, 1, {R"({"service":"VEXOPRINTERBILLINGCOUNTER","state":"down","count":null,"error":")"}, {}},
        {{"--json", "list"}, 0, {R"("services":[],"error":null})"}, {}}}},
      {"up", demo, StopDemoServer,
       {{{"status"}, 0, {"state     up\n", "pid       {pid}\n", "version   18.0.0\n"}, {}},
        {{"--json", "status"}, 0,
         {R"("state":"up",)", "\"pid\":{pid},\"user\":" + uid + ",", R"("reason":null,"version":"18.0.0",)"}, {}},
        {{"count"}, 0, {"61\n"}, {}},
        {{"--json", "count"}, 0, {R"({"service":"VEXOPRINTERBILLINGCOUNTER","state":"up","count":61,"error":null})"}, {}},
        {{"list"}, 0, {"VEXOPRINTERBILLINGCOUNTER  up  pid {pid}"}, {}},
        {{"--json", "list"}, 0, {R"("state":"up",)", "\"pid\":{pid},\"user\":" + uid + ","}, {}}}},
#ifndef _WIN32
      // POSIX only: a pipe ends with its server, so nothing is ever stale there.
      {"stale",
       [&demo](const std::string& folder) {
         std::unique_ptr<ChildProcess> server = demo(folder);
         if (server) {
           server->Signal(SIGKILL);
           EXPECT_TRUE(server->Wait(kBound));
         }
         return server;
       },
       nullptr,
       {{{"status"}, 1, {"state     stale\n", "Connection refused; no server listens there any more"}, {}},
        {{"--json", "status"}, 1, {R"("state":"stale",)", R"("pid":null,)"}, {}},
        {{"count"}, 1, {}, {"vpbc: no server (stale): "}},
        {{"--json", "count"}, 1, {R"("state":"stale","count":null,)"}, {}},
        {{"--json", "list"}, 0, {R"("state":"stale",)", R"("pid":null,)"}, {}}}},
      // POSIX only: the peer that takes a connection and never answers is a
      // bare Unix socket.
      {"no_answer", [&peer](const std::string& folder) { return peer({"listen", folder + "/" + kService}, "listening")(folder); },
       endInput,
       {{{"--timeout", "300", "status"}, 4,
         {"state     no_answer\n", "pid       {pid}\n", "reason    the server did not answer the hello within 300 ms\n"}, {}},
        {{"--json", "--timeout", "300", "status"}, 4, {R"("state":"no_answer",)", "\"pid\":{pid},", R"("version":null,)"}, {}},
        {{"count", "--timeout", "300"}, 1, {}, {"vpbc: not answering (no_answer): ", "within 300 ms"}},
        {{"--json", "count", "--timeout", "300"}, 1, {R"("state":"no_answer","count":null,)", "within 300 ms"}, {}},
        {{"list", "--timeout", "300"}, 0, {"VEXOPRINTERBILLINGCOUNTER  no_answer  pid {pid}"}, {}}}},
#endif
      {"no_handshake", peer({"handshake", "silent"}, "publishing"), endInput,
       {{{"--timeout", "300", "status"}, 4,
         {"state     no_handshake\n", "pid       {pid}\n", "answered the hello but not the first call within 300 ms"}, {}},
        {{"--json", "--timeout", "300", "status"}, 4, {R"("state":"no_handshake",)", R"("version":null,)"}, {}},
        {{"--timeout", "300", "count"}, 1, {}, {"vpbc: no handshake (no_handshake): ", "within 300 ms"}},
        {{"--json", "--timeout", "300", "count"}, 1, {R"("state":"no_handshake","count":null,)"}, {}},
        {{"--timeout", "300", "list"}, 0, {"VEXOPRINTERBILLINGCOUNTER  no_handshake  pid {pid}"}, {}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    const std::string folder = vpbc_test::MakeTemporaryFolder("vpbc-state");
    struct RemoveAtEnd {
      std::string folder;
      ~RemoveAtEnd() { vpbc_test::RemoveFolder(folder); }
    } removeAtEnd{folder};
    std::unique_ptr<ChildProcess> server = row.start ? row.start(folder) : nullptr;
    if (row.start) {
      ASSERT_TRUE(server);
    }
    const std::string pid = server ? std::to_string(server->Pid()) : "";
    for (const Run& run : row.runs) {
      std::string label = row.state;
      for (const std::string& a : run.args) label += " " + a;
      SCOPED_TRACE(label);
      ChildOptions options;
      options.argv = {kVpbcTool};
      options.argv.insert(options.argv.end(), run.args.begin(), run.args.end());
      options.env = vpbc_test::SocketEnvironment(folder);
      options.env.push_back("WIREX_CONNECT_TIMEOUT_MS=600000");
      ChildProcess child(options);
      const Finished f = Finish(child);
      EXPECT_TRUE(f.status.exited && f.status.code == run.code) << f;
      for (std::string text : run.says) {
        const std::size_t at = text.find("{pid}");
        if (at != std::string::npos) text.replace(at, 5, pid);
        EXPECT_THAT(f.output, HasSubstr(text)) << f;
      }
      for (const std::string& text : run.errors) EXPECT_THAT(f.errors, HasSubstr(text)) << f;
      if (std::find(run.args.begin(), run.args.end(), "--json") == run.args.end()) continue;
      ASSERT_FALSE(f.output.empty()) << f;
      EXPECT_EQ(f.output.front(), '{') << f;
      EXPECT_EQ(f.output.substr(f.output.size() - 2), "}\n") << f;
      for (const auto& [command, members] : keys) {
        if (std::find(run.args.begin(), run.args.end(), command) == run.args.end()) continue;
        for (const std::string& key : members) EXPECT_THAT(f.output, HasSubstr("\"" + key + "\":")) << f;
      }
    }
    if (server && row.stop) {
      row.stop(*server);
      EXPECT_TRUE(Finish(*server).status.Succeeded());
    }
  }
}

// A command line vpbc cannot act on is refused (64) saying why, before any
// server is asked; a folder that cannot be listed is an error of list's own.
TEST_F(EndToEndTest, VpbcRefusesWhatItCannotActOn) {
  if (kVpbcTool.empty()) GTEST_SKIP() << "vpbc is not built";
  const std::string folder = vpbc_test::MakeTemporaryFolder("vpbc-usage");
  struct RemoveAtEnd {
    std::string folder;
    ~RemoveAtEnd() { vpbc_test::RemoveFolder(folder); }
  } removeAtEnd{folder};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> says;    // on standard output
    std::vector<std::string> errors;  // on standard error
  };
  const std::string missing = folder + "/missing";
  const std::vector<Row> rows = {
      {"unknown command", {"stat"}, 64, {}, {"unknown command 'stat'", "usage: vpbc"}},
      {"--dir without a folder", {"--dir"}, 64, {}, {"--dir needs a folder"}},
      {"two commands", {"status", "count"}, 64, {}, {"one command only"}},
      {"relative --dir", {"--dir", "rel", "status"}, 64, {}, {"--dir wants an absolute path, not 'rel'"}},
      {"--timeout without a number", {"status", "--timeout"}, 64, {}, {"--timeout needs a number of milliseconds"}},
      {"--timeout 0", {"--timeout", "0", "status"}, 64, {}, {"from 1 to 600000, not '0'"}},
      {"--timeout past its bound", {"--timeout", "600001", "count"}, 64, {}, {"not '600001'"}},
      {"--timeout with a unit", {"--timeout", "300ms", "list"}, 64, {}, {"not '300ms'"}},
      {"help", {"--help"}, 0, {"status", "count", "list", "--json", "--timeout MS", "0  up", "1  stale", "3  down",
                                "4  refused, no_answer, no_handshake"}, {}},
#ifndef _WIN32
      // POSIX only: a pipe location is a name, not a folder on disk that could be missing.
      {"missing folder", {"--dir", missing, "list"}, 1, {}, {"cannot list the runtime folder " + missing}},
      {"missing folder, JSON", {"--json", "--dir", missing, "list"}, 1, {R"("services":null,"error":"cannot list)"}, {}},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {kVpbcTool};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const Finished f = Run(argv, folder);
    EXPECT_TRUE(f.status.exited && f.status.code == row.code) << f;
    for (const std::string& text : row.says) EXPECT_THAT(f.output, HasSubstr(text)) << f;
    for (const std::string& text : row.errors) EXPECT_THAT(f.errors, HasSubstr(text)) << f;
  }
}

// With WIREX_LOG_CALLS a server writes one record per call once it has its
// outcome: the peer, the object, the module and method, the sizes, how long.
TEST_F(EndToEndTest, CallRecordsNameThePeerTheCallAndItsDuration) {
  const char* previous = std::getenv("WIREX_LOG_CALLS");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("WIREX_LOG_CALLS", "1", 1);
  std::unique_ptr<ChildProcess> server = StartDemoServer({"--pages", "17"}, folder_);
  if (saved.empty()) {
    ::unsetenv("WIREX_LOG_CALLS");
  } else {
    ::setenv("WIREX_LOG_CALLS", saved.c_str(), 1);
  }
  ASSERT_TRUE(server);
  ExpectReads(Run({kDemoClient}, folder_), 17);
  const std::vector<std::string> calls = {
      R"(to object 0, module "vexoprinterbillingcounter" method 0 (9 bytes): replied with )",
      R"(, module "vexoprinterbillingcounter" method 2 (9 bytes): replied with )",
      R"(, module "vexo" method 2 (9 bytes): replied with 8 bytes in )"};
  const auto logged = [&] {
    const std::string log = server->Stderr();
    return std::all_of(calls.begin(), calls.end(), [&](const std::string& c) { return log.find(c) != std::string::npos; });
  };
  for (const auto giveUp = std::chrono::steady_clock::now() + kBound;
       !logged() && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string log = server->Stderr();
  for (const std::string& call : calls) EXPECT_THAT(log, HasSubstr(call));
#ifndef _WIN32
  // (On Windows the peer is named by its SID, and the test's regex has no
  // character classes there.)
  EXPECT_THAT(log, ::testing::ContainsRegex("\\[WIREX\\] TRACE: server end: call from pid [0-9]+ uid [0-9]+ to object"));
#endif
  EXPECT_THAT(log, HasSubstr(" us\n"));
  StopDemoServer(*server);
  EXPECT_TRUE(server->Wait(kBound));
}

// A server published with WIREX_TRANSPORT=inprocess says once that no other
// process can reach it, and to vpbc it is indeed not there.
TEST_F(EndToEndTest, InprocessServerWarnsOnceAndNoOtherProcessReachesIt) {
  if (kVpbcTool.empty()) GTEST_SKIP() << "vpbc is not built";
  ChildOptions options;
  options.argv = {kDemoServer, "--pages", "5"};
  options.env = vpbc_test::SocketEnvironment(folder_);
  options.env.push_back("WIREX_TRANSPORT=inprocess");
  ChildProcess server(options);
  std::optional<std::string> line = server.ReadLine(kBound);
  ASSERT_THAT(line.value_or("(none)"), HasSubstr("publishing")) << server.Stderr();
  const std::string warning = "is published in this process only (WIREX_TRANSPORT=inprocess): no other process can "
                              "reach it";
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (server.Stderr().find(warning) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  Finished status = Run({kVpbcTool, "status"}, folder_);
  EXPECT_TRUE(status.status.exited && status.status.code == 3) << status;
  EXPECT_THAT(status.output, HasSubstr("state     down")) << status;
  StopDemoServer(server);
  Finished f = Finish(server);
  EXPECT_TRUE(f.status.Succeeded()) << f;
  std::size_t warnings = 0;
  for (std::size_t at = f.errors.find(warning); at != std::string::npos; at = f.errors.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << f;
}

#ifndef _WIN32
// vpbc run by another user: the server takes the connection and turns it
// away, which vpbc reports as refused (exit 4: its state unknown), naming
// the server's pid.
TEST_F(EndToEndTest, VpbcOfAnotherUserIsRefused) {
  constexpr uid_t kNobody = 65534;
  if (kVpbcTool.empty()) GTEST_SKIP() << "vpbc is not built";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run vpbc as uid 65534";
  std::string folder = vpbc_test::MakeTemporaryFolder("vpbc-tool-uid");
  struct RemoveAtEnd {
    std::string folder;
    ~RemoveAtEnd() { vpbc_test::RemoveFolder(folder); }
  } removeAtEnd{folder};
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  Finished help = Run({kVpbcTool, "--help"}, folder, kNobody);
  if (!help.status.Succeeded()) GTEST_SKIP() << "uid 65534 cannot run " << kVpbcTool << ": " << help;

  std::unique_ptr<ChildProcess> server = StartDemoServer({"--pages", "3"}, folder);
  ASSERT_TRUE(server);
  std::string socket = folder + "/" + kService;
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0) << socket;
  Finished refused = Run({kVpbcTool, "--json", "status"}, folder, kNobody);
  EXPECT_TRUE(refused.status.exited && refused.status.code == 4) << refused;
  EXPECT_THAT(refused.output, HasSubstr(R"("state":"refused",)")) << refused;
  EXPECT_THAT(refused.output, HasSubstr("\"pid\":" + std::to_string(server->Pid()) + ",")) << refused;
  Finished mine = Run({kVpbcTool, "status"}, folder);
  EXPECT_TRUE(mine.status.Succeeded()) << mine;
  StopDemoServer(*server);
  EXPECT_TRUE(Finish(*server).status.Succeeded());
}
#endif

// vpbc against hostile servers (the peer's handshake mode): up only after a
// whole, well-formed handshake reply, and every word of a server's printed
// escaped and cut, on standard output and error, in text and JSON alike.
TEST_F(EndToEndTest, VpbcTrustsNoServersWords) {
  if (kVpbcTool.empty()) GTEST_SKIP() << "vpbc is not built";
  const std::string folder = vpbc_test::MakeTemporaryFolder("vpbc-hostile");
  struct RemoveAtEnd {
    std::string folder;
    ~RemoveAtEnd() { vpbc_test::RemoveFolder(folder); }
  } removeAtEnd{folder};
  const auto run = [&folder](std::vector<std::string> args) {
    ChildOptions options;
    options.argv = {kVpbcTool};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = vpbc_test::SocketEnvironment(folder);
    // Far above what the hostile server takes to answer the hello (at once).
    options.env.push_back("WIREX_CONNECT_TIMEOUT_MS=2000");
    ChildProcess child(options);
    return Finish(child);
  };
  struct Row {
    const char* kind;
    std::vector<std::string> args;
    int code;  // -1: any but 0
    std::vector<std::string> says;  // on standard output
  };
  const std::vector<Row> rows = {
      {"silent", {"status"}, 4, {"state     no_handshake\n", "answered the hello but not the first call"}},
      {"silent", {"--json", "status"}, 4, {R"("state":"no_handshake",)", R"("version":null,)"}},
      {"short", {"status"}, 4, {"state     no_handshake\n", "malformed: 2 bytes"}},
      {"failed", {"status"}, 4, {"state     no_handshake\n", "failed the handshake: ", R"(\x1b[2J\x1b]0;failed\x07)",
                                 " more bytes)\n"}},
      {"failed", {"--json", "status"}, 4, {R"("state":"no_handshake",)", R"(\u001b[2J\u001b]0;failed\u0007)",
                                           " more bytes)\","}},
      {"escapes", {"status"}, 0, {"state     up\n", R"(version   \x1b[31mX\x1b[0m)", " more bytes) (this tool speaks"}},
      {"escapes", {"--json", "status"}, 0, {R"("state":"up",)", R"("version":"\u001b[31mX\u001b[0m)"}},
      {"escapes", {"list"}, 0, {"VEXOPRINTERBILLINGCOUNTER  up  pid "}},
      {"silent", {"list"}, 0, {"VEXOPRINTERBILLINGCOUNTER  no_handshake  pid "}},
      // The component's own entry about the version quotes it too.
      {"escapes", {"count"}, -1, {}},
  };
  for (const Row& row : rows) {
    std::string label = row.kind;
    for (const std::string& a : row.args) label += " " + a;
    SCOPED_TRACE(label);
    std::unique_ptr<ChildProcess> server = Start({kPeer, "handshake", row.kind}, folder);
    ASSERT_THAT(server->ReadLine(kBound).value_or("(none)"), HasSubstr("publishing")) << server->Stderr();
    const Finished f = run(row.args);
    EXPECT_TRUE(f.status.exited && (row.code < 0 ? f.status.code != 0 : f.status.code == row.code))
        << f.status.ToString() << "\n" << f.output.substr(0, 2000);
    for (const std::string& text : row.says) EXPECT_THAT(f.output, HasSubstr(text)) << f.output.substr(0, 2000);
    // 512 bytes of the server's text at most, each shown in at most 6.
    EXPECT_LT(f.output.size(), 8192u) << f.output.substr(0, 2000);
    EXPECT_LT(f.errors.size(), 8192u) << f.errors.substr(0, 2000);
    for (const char control : {'\x1b', '\x07'}) {
      EXPECT_EQ(f.output.find(control), std::string::npos) << f.output.substr(0, 2000);
      EXPECT_EQ(f.errors.find(control), std::string::npos) << f.errors.substr(0, 2000);
    }
    if (std::string(row.kind) == "escapes" && row.args.front() == "count") {
      EXPECT_THAT(f.errors, HasSubstr(R"(Server version differs from client version (\x1b[31mX\x1b[0m)")) << f.errors;
    }
    server->CloseStdin();
    EXPECT_TRUE(server->Wait(kBound));
  }
}

#ifndef _WIN32
// vpbc list probes every socket of the folder at once: six that take the
// connection and never answer are all connected to together, each reported
// as not answering, in one WIREX_CONNECT_TIMEOUT_MS for them all.
TEST_F(EndToEndTest, VpbcListProbesItsSocketsAtOnce) {
  if (kVpbcTool.empty()) GTEST_SKIP() << "vpbc is not built";
  constexpr int kSilent = 6;
  const std::string folder = vpbc_test::MakeTemporaryFolder("vpbc-silent");
  struct RemoveAtEnd {
    std::string folder;
    ~RemoveAtEnd() { vpbc_test::RemoveFolder(folder); }
  } removeAtEnd{folder};
  std::unique_ptr<ChildProcess> silent = Start({kPeer, "silent", std::to_string(kSilent)}, folder);
  ASSERT_EQ(silent->ReadLine(kBound), "listening " + std::to_string(kSilent)) << silent->Stderr();
  ChildOptions options;
  options.argv = {kVpbcTool, "list"};
  options.env = vpbc_test::SocketEnvironment(folder);
  options.env.push_back("WIREX_CONNECT_TIMEOUT_MS=2000");
  ChildProcess list(options);
  const Finished f = Finish(list);
  EXPECT_TRUE(f.status.Succeeded()) << f;
  EXPECT_THAT(f.output, HasSubstr("services in " + folder + ": " + std::to_string(kSilent) + "\n")) << f;
  for (int i = 0; i < kSilent; ++i) {
    EXPECT_THAT(f.output, HasSubstr("SILENT" + std::to_string(i) +
                                    "  no_answer  pid " + std::to_string(silent->Pid())))
        << f;
  }
  EXPECT_THAT(f.output, HasSubstr("(the server did not answer the hello within 2000 ms)")) << f;
  ASSERT_TRUE(silent->WriteLine("report"));
  EXPECT_EQ(silent->ReadLine(kBound), "most at once " + std::to_string(kSilent)) << silent->Stderr();
  silent->CloseStdin();
  EXPECT_TRUE(Finish(*silent).status.Succeeded());
}
#endif

// A client of the first protocol (its hello the module list and nothing
// more, by hand: the peer's "oldclient" mode) is served by this server as
// before: it gets the acknowledgement it knows (the checksum alone), the
// handshake, a counter that reads, and a lane key taken unasked, as that
// protocol gave it.
TEST_F(EndToEndTest, AClientOfTheFirstProtocolIsServedAsBefore) {
  std::unique_ptr<ChildProcess> server = StartPeerServer(55);
  ASSERT_TRUE(server);
  Finished old = Run({kPeer, "oldclient"}, folder_);
  EXPECT_TRUE(old.status.Succeeded()) << old;
  std::vector<std::string> lines;
  std::istringstream out(old.output);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_THAT(lines, ::testing::ElementsAre(::testing::StartsWith("ack checksum "), "handshake 18.0.0",
                                            "count 55", "lane key reply", "oldclient done"))
      << old;
  EXPECT_EQ(AwaitStats(*server, [](const Stats& s) { return s == Stats{0, 0, 0}; }), (Stats{0, 0, 0}));
  QuitPeerServer(*server);
}

// This client against a server of the first protocol, before lanes (the
// peer's "oldserver" mode: today's acknowledgement, no features, a lane frame
// a fault that closes the data connection): the server reads the new hello
// as one module more, the client opens no lane, and its threads calling at
// once take turns on the one data connection, every call answered.
TEST_F(EndToEndTest, ThreadsTakeTurnsOnOneDataConnectionToAServerThatOffersNoFeatures) {
  std::unique_ptr<ChildProcess> server = Start({kPeer, "oldserver", "--pages", "91"}, folder_);
  std::optional<std::string> line = server->ReadLine(kBound);
  ASSERT_TRUE(line && line->find("publishing") != std::string::npos) << line.value_or("(no line)") << "\n"
                                                                     << server->Stderr();
  std::shared_ptr<vpbc::IServer> connection = vpbc::IServer::Connect();
  ASSERT_TRUE(connection);
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kCalls; ++i) {
          std::shared_ptr<brix::iface::vexo::ICounterServer> counter = connection->get();
          if (!counter) throw std::runtime_error("get gave no counter");
          const std::int64_t pages = counter->GetCount();
          if (pages != 91) throw std::runtime_error("the counter read " + std::to_string(pages));
        }
      } catch (const std::exception& e) {
        failures[static_cast<std::size_t>(t)] = e.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "thread " << t;
  connection.reset();
  ASSERT_TRUE(server->WriteLine("stats"));
  EXPECT_EQ(server->ReadLine(kBound), "connections=1 lane-frames=0 hello-entries=4") << server->Stderr();
  ASSERT_TRUE(server->WriteLine("quit"));
  Finished f = Finish(*server);
  EXPECT_TRUE(f.status.Succeeded()) << f;
}

}  // namespace
