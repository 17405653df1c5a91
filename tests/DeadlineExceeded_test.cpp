// A call told apart by how it ended, and its errors naming the call:
//   - a call past WIREX_CALL_TIMEOUT_MS: GetCount raises DeadlineExceededError
//     (a ConnectionLostError), get keeps its fatal entry and empty reference;
//     the other calls that the close ends, later calls, and a killed server
//     are plain lost connections;
//   - a call past the thread's ScopedCallDeadline: DeadlineExceededError from
//     the scope, GetCount given up alone on a connection that goes on, get
//     closing its connection;
//   - RemoteCallError names the call (object, module, method) after its kind,
//     and a server's exception that is no std::exception is named by type.
// First over fakes and in-process servers; then against a real server
// process (the peer's "stuck" mode, whose calls stop being answered on
// demand) over the real transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include "WindowsApi.h"
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RecordingConnection.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ScopedCallDeadline.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "core/Channel.h"
#include "core/Connection.h"
#include "core/DeadlineNote.h"
#include "core/LogCodes.h"
#include "core/RuntimeOptions.h"
#include "kovo/qel/CaptureSink.h"
#include "reliability/PeerServer.h"
#include "reliability/Watchdog.h"
#include "vexoprinterbillingcounterproxy/ServerProxy.h"

namespace {

namespace wirex = brix::corekit::wirex;
using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;
using brix::iface::vexoprinterbillingcounter::MakeInterfaceBrokers;
using brix::iface::vexoprinterbillingcounter::ServerProxy;
using brix::testing::RecordingConnection;
using ::testing::HasSubstr;

constexpr const char* kLostCount =
    "The connection was lost unexpectedly during 'CounterServer.GetCount'; no count was received";
constexpr const char* kLostGet =
    "The connection was lost unexpectedly during method call but 'Server.get' has a return value or out params!";

// How a GetCount ended: "count", "deadline" (DeadlineExceededError, also
// caught as ConnectionLostError), "lost" (plain ConnectionLostError), or
// another error's name; with the error's text and bound.
struct Ended {
  std::string how;
  std::string what;
  int boundMs = 0;
};

Ended EndOf(ICounterServer& counter) {
  try {
    counter.GetCount();
    return {"count", "", 0};
  } catch (const wirex::ConnectionLostError& e) {
    if (const auto* late = dynamic_cast<const wirex::DeadlineExceededError*>(&e))
      return {"deadline", e.what(), late->Deadline().boundMs};
    return {"lost", e.what(), 0};
  } catch (const wirex::RemoteCallError& e) {
    return {"RemoteCallError", e.what(), 0};
  } catch (const std::exception& e) {
    return {"other", e.what(), 0};
  }
}

// ---- over the recording fake ----

// GetCount takes its empty reply for a passed bound only when the channel
// noted the bound for that very request on the calling thread; the
// component's get, over the same empty reply, keeps its fatal entry and
// empty reference whatever was noted.
TEST(DeadlineNoteTest, OnlyTheCallsOwnNoteMakesItsEmptyReplyADeadline) {
  const wirex::CallDeadline bound{300, wirex::CallDeadline::Source::kCallTimeoutSetting};
  const struct {
    const char* name;
    std::function<void(const RecordingConnection::Stream& request)> note;
    const char* how;
  } rows[] = {
      {"the call's own request noted",
       [&](const RecordingConnection::Stream& r) { wirex::DeadlineNote::Note(*r, bound); }, "deadline"},
      {"nothing noted (lost otherwise)", [](const RecordingConnection::Stream&) {}, "lost"},
      // A call nested inside this one on the same thread passed its bound.
      {"another request noted", [&](const RecordingConnection::Stream&) {
         wirex::ByteStream nested;
         wirex::DeadlineNote::Note(nested, bound);
       },
       "lost"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto connection = RecordingConnection::Make(false);
    auto brokers = MakeInterfaceBrokers();
    connection->onSend = [&](const RecordingConnection::Stream& request) -> RecordingConnection::Stream {
      row.note(request);
      return nullptr;
    };
    auto counter =
        std::dynamic_pointer_cast<ICounterServer>(brokers->vexoBroker->makeCounterServerProxy(7, connection, brokers));
    ASSERT_NE(counter, nullptr);
    const Ended ended = EndOf(*counter);
    EXPECT_EQ(ended.how, row.how) << ended.what;
    if (ended.how == "deadline") {
      EXPECT_EQ(ended.boundMs, 300);
      EXPECT_THAT(ended.what, HasSubstr("'CounterServer.GetCount'"));
      EXPECT_THAT(ended.what, HasSubstr("within 300 ms (WIREX_CALL_TIMEOUT_MS)"));
    } else {
      EXPECT_EQ(ended.what, kLostCount);
    }

    kovo::qel::CaptureSink sink;
    auto proxy = std::make_shared<ServerProxy>(5, connection, brokers);
    EXPECT_EQ(proxy->get(), nullptr);
    EXPECT_EQ(sink.CountText(kLostGet), 1u);
    counter.reset();
    proxy.reset();
    wirex::DeadlineNote::Clear();
  }
}

// ---- RemoteCallError's texts ----

// A channel whose every call fails with `text`, as a server's answer would.
class FailingChannel final : public wirex::Channel {
 public:
  explicit FailingChannel(std::string text) : text_(std::move(text)) {}
  std::shared_ptr<wirex::ByteStream> Call(const std::shared_ptr<wirex::ByteStream>&) override {
    throw wirex::RemoteCallError(text_);
  }
  void Close() override {}

 private:
  std::string text_;
};

std::shared_ptr<wirex::ByteStream> Request(std::vector<std::uint8_t> bytes) {
  auto request = std::make_shared<wirex::ByteStream>();
  request->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return request;
}

// The client end names the call after the failure's kind, from the
// request's header and its own module list; the kind stays first.
TEST(RemoteCallErrorTextTest, TheClientEndNamesTheCallAfterTheKind) {
  const std::vector<std::string> modules = {"vexoprinterbillingcounter", "vexo", "unitlink"};
  const struct {
    const char* name;
    std::vector<std::uint8_t> request;
    const char* failure;
    const char* text;
  } rows[] = {
      {"failed", {5, 0, 0, 0, 1, 2, 0, 0, 0}, "remote call failed: out of paper",
       "remote call failed (object 5, module \"vexo\", method 2): out of paper"},
      {"not handled", {0, 0, 0, 0, 0, 9, 0, 0, 0}, "remote call not handled: the object did not handle the call",
       "remote call not handled (object 0, module \"vexoprinterbillingcounter\", method 9): the object did not "
       "handle the call"},
      {"refused", {7, 0, 0, 0, 2, 1, 0, 0, 0, 3, 0, 0, 0},
       "remote call refused: 3 calls already wait on this connection (WIREX_MAX_CALLS)",
       "remote call refused (object 7, module \"unitlink\", method 1): 3 calls already wait on this connection "
       "(WIREX_MAX_CALLS)"},
      {"a module past the list, a negative id", {0xFE, 0xFF, 0xFF, 0xFF, 9, 2, 0, 0, 0},
       "remote call failed: x: y", "remote call failed (object -2, module 9, method 2): x: y"},
      {"a request too short for a header", {5, 0, 0, 0, 1}, "remote call failed: out of paper",
       "remote call failed: out of paper"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = wirex::Connection::MakeClientEnd(modules, std::make_unique<FailingChannel>(row.failure));
    try {
      client->Send(Request(row.request), true);
      ADD_FAILURE() << "no error";
    } catch (const wirex::RemoteCallError& e) {
      EXPECT_EQ(std::string(e.what()), row.text);
    }
  }
}

// Oddities a server's implementation may raise.
struct Oddity {};
template <typename T>
struct Wrapped {};
using Long = Wrapped<Wrapped<Wrapped<Wrapped<Wrapped<Wrapped<Wrapped<Wrapped<Wrapped<Wrapped<Oddity>>>>>>>>>>;

class RaisingServer final : public IServer {
 public:
  explicit RaisingServer(std::function<void()> raise) : raise_(std::move(raise)) {}
  std::shared_ptr<ICounterServer> get() override {
    raise_();
    return nullptr;
  }
  static void Publish(std::function<void()> raise) {
    RegisterServer(std::make_shared<RaisingServer>(std::move(raise)));
  }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::function<void()> raise_;
};

// What a server's get raises reaches the client named by the call; one that
// is no std::exception says so and, where the compiler can tell, its type,
// bounded: the text crosses to the client.
TEST(RemoteCallErrorTextTest, AServersExceptionReachesTheClientNamedByTheCall) {
  const std::string call = "remote call failed (object 0, module \"vexoprinterbillingcounter\", method 2): ";
  const std::string notStandard = "an exception not derived from std::exception";
#if defined(__GNUC__) || defined(__clang__)
  const std::string typed = " (type ";
#else
  const std::string typed;
#endif
  const struct {
    const char* name;
    std::function<void()> raise;
    std::string starts;
    std::string contains;
  } rows[] = {
      {"std::exception", [] { throw std::runtime_error("out of paper"); }, call + "out of paper", ""},
      {"an int", [] { throw 42; }, call + notStandard, typed.empty() ? "" : typed + "int)"},
      {"a struct", [] { throw Oddity(); }, call + notStandard, typed.empty() ? "" : "Oddity)"},
      {"a type with a long name", [] { throw Long(); }, call + notStandard, typed.empty() ? "" : "Wrapped<"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RaisingServer::Publish(row.raise);
    auto proxy = IServer::Connect();
    ASSERT_NE(proxy, nullptr);
    std::string text;
    try {
      proxy->get();
      ADD_FAILURE() << "no error";
    } catch (const wirex::RemoteCallError& e) {
      text = e.what();
    }
    EXPECT_EQ(text.rfind(row.starts, 0), 0u) << text;
    if (!row.contains.empty()) {
      EXPECT_THAT(text, HasSubstr(row.contains));
    }
    // The type's name is cut at 200 bytes.
    EXPECT_LE(text.size(), call.size() + notStandard.size() + typed.size() + 200 + 4) << text;
    proxy.reset();
    RaisingServer::Withdraw();
  }
}

// ---- against a real server process ----

#if defined(VPBC_TEST_PEER)
#ifdef _WIN32
// The build names the peer by its path on the build machine; on Windows it
// sits beside this test program.
std::string BesideThisProgram(const std::string& buildPath) {
  char self[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
  std::string folder(self, n);
  folder.erase(folder.find_last_of("\\/") + 1);
  return folder + buildPath.substr(buildPath.find_last_of("\\/") + 1);
}
#else
std::string BesideThisProgram(const std::string& buildPath) { return buildPath; }
#endif

std::string& RuntimeFolder() {
  static std::string folder;
  return folder;
}

// The bound of the calls in these tests. The server never answers a held
// call, so nothing the test does races it: it only makes the test short.
constexpr int kBoundMs = 300;

// A connection over the socket with this process's settings as `change`
// leaves them.
template <typename Change>
std::shared_ptr<IServer> ConnectWith(Change change) {
  wirex::RuntimeOptions options = wirex::CurrentRuntimeOptions();
  options.socketOnly = true;
  change(options.settings);
  wirex::OverrideRuntimeOptions(&options);
  struct Restore {
    ~Restore() { wirex::OverrideRuntimeOptions(nullptr); }
  } restore;
  return IServer::Connect();
}

std::shared_ptr<IServer> ConnectBounded(int boundMs) {
  return ConnectWith([boundMs](wirex::Settings& settings) { settings.callTimeoutMs = boundMs; });
}

// The peer in its "stuck" mode: answers until told to stall, then holds
// every get and GetCount unanswered until released.
class StuckServer {
 public:
  StuckServer() : server_({BesideThisProgram(VPBC_TEST_PEER), "stuck"}, RuntimeFolder()) {}
  bool Published() const { return server_.Published(); }
  std::string Stderr() { return server_.Child().Stderr(); }
  bool Say(const std::string& command, const std::string& answer) {
    return server_.Child().WriteLine(command) &&
           server_.Child().ReadLine(vpbc_reliability::kHungAfter).value_or("") == answer;
  }
  bool Stall() { return Say("stall", "stalled"); }
  bool Release() { return Say("release", "released"); }
  // True once `n` calls are held in the server's implementation.
  bool Holds(int n) {
    return vpbc_reliability::Eventually([&] { return Say("waiting", "waiting " + std::to_string(n)); });
  }
  bool BecomesIdle() { return server_.BecomesIdle(); }
  bool Quit() { return server_.Quit(); }
  void Kill() { server_.Child().Signal(SIGKILL); }

 private:
  vpbc_reliability::PeerServer server_;
};

std::size_t TimeoutEntries(const kovo::qel::CaptureSink& sink) {
  std::size_t n = 0;
  for (const auto& log : sink.Logs()) n += log.code == wirex::internal::kLogCallTimeout ? 1 : 0;
  return n;
}

// Past its bound, GetCount raises DeadlineExceededError (caught as
// ConnectionLostError too) naming the bound, its setting and the call; get
// gives its one fatal entry and no counter. The runtime says so in one log
// entry. The connection is closed: later calls on it are plain lost
// connections, and the server drops what it held for it.
TEST(DeadlineEndToEnd, PastTheBoundGetCountRaisesDeadlineExceededAndGetGivesItsFatalEntry) {
  StuckServer server;
  ASSERT_TRUE(server.Published()) << server.Stderr();
  for (const bool getCount : {true, false}) {
    SCOPED_TRACE(getCount ? "GetCount" : "get");
    auto proxy = ConnectBounded(kBoundMs);
    ASSERT_NE(proxy, nullptr);
    auto counter = proxy->get();
    ASSERT_NE(counter, nullptr);
    ASSERT_TRUE(server.Stall());

    kovo::qel::CaptureSink sink;
    if (getCount) {
      bool caughtAsLost = false;
      try {
        counter->GetCount();
        ADD_FAILURE() << "a count from a stalled server";
      } catch (const wirex::ConnectionLostError& e) {
        caughtAsLost = true;
        const auto* late = dynamic_cast<const wirex::DeadlineExceededError*>(&e);
        ASSERT_NE(late, nullptr) << e.what();
        EXPECT_EQ(late->Deadline().boundMs, kBoundMs);
        EXPECT_EQ(late->Deadline().source, wirex::CallDeadline::Source::kCallTimeoutSetting);
        EXPECT_THAT(e.what(), HasSubstr("'CounterServer.GetCount'"));
        EXPECT_THAT(e.what(), HasSubstr("within 300 ms (WIREX_CALL_TIMEOUT_MS)"));
      }
      EXPECT_TRUE(caughtAsLost);
      EXPECT_EQ(sink.CountText(kLostGet), 0u);
    } else {
      EXPECT_EQ(proxy->get(), nullptr);
      EXPECT_EQ(sink.CountText(kLostGet), 1u);
    }
    EXPECT_EQ(TimeoutEntries(sink), 1u);

    // Still stalled: only the closed connection answers, as it did before.
    const Ended later = EndOf(*counter);
    EXPECT_EQ(later.how, "lost") << later.what;
    EXPECT_EQ(later.what, kLostCount);
    EXPECT_EQ(proxy->get(), nullptr);
    EXPECT_EQ(TimeoutEntries(sink), 1u);

    ASSERT_TRUE(server.Release());
    counter.reset();
    proxy.reset();
    EXPECT_TRUE(server.BecomesIdle());
  }
  EXPECT_TRUE(server.Quit());
}

// Callers on one connection of a stalled server: each ends as a lost
// connection; the close is a passed bound only for a call that itself
// waited its bound out (never before it), and every later call is lost.
TEST(DeadlineEndToEnd, ACallPastItsBoundClosesTheConnectionForEveryCallOnIt) {
  constexpr int kCallers = 6;
  StuckServer server;
  ASSERT_TRUE(server.Published()) << server.Stderr();
  auto proxy = ConnectBounded(kBoundMs);
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  ASSERT_TRUE(server.Stall());

  std::mutex mutex;
  std::vector<Ended> ends;
  std::vector<std::chrono::steady_clock::duration> waited;
  vpbc_reliability::ThreadGroup callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.Spawn("caller " + std::to_string(t), [&, copy = counter] {
      const auto start = std::chrono::steady_clock::now();
      Ended ended = EndOf(*copy);
      const auto took = std::chrono::steady_clock::now() - start;
      std::lock_guard<std::mutex> lock(mutex);
      ends.push_back(std::move(ended));
      waited.push_back(took);
    });
  }
  std::string hung;
  ASSERT_TRUE(callers.JoinAll(vpbc_reliability::kHungAfter, &hung)) << "hung: " << hung;
  int deadlines = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE("caller's end " + std::to_string(i));
    if (ends[i].how == "deadline") {
      ++deadlines;
      EXPECT_GE(waited[i], std::chrono::milliseconds(kBoundMs)) << "reported past its bound before the bound";
    } else {
      EXPECT_EQ(ends[i].how, "lost") << ends[i].what;
      EXPECT_EQ(ends[i].what, kLostCount);
    }
  }
  EXPECT_GE(deadlines, 1);
  const Ended later = EndOf(*counter);
  EXPECT_EQ(later.how, "lost") << later.what;

  ASSERT_TRUE(server.Release());
  counter.reset();
  proxy.reset();
  EXPECT_TRUE(server.BecomesIdle());
  EXPECT_TRUE(server.Quit());
}

// A server killed (kill -9; TerminateProcess on Windows) under a waiting
// call is a lost connection, not a passed bound.
TEST(DeadlineEndToEnd, AKilledServerIsAPlainLostConnection) {
  StuckServer server;
  ASSERT_TRUE(server.Published()) << server.Stderr();
  // No bound: the call waits for as long as the server lives.
  auto proxy = ConnectBounded(0);
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  ASSERT_TRUE(server.Stall());
  Ended ended;
  vpbc_reliability::ThreadGroup caller;
  caller.Spawn("caller", [&, copy = counter] { ended = EndOf(*copy); });
  ASSERT_TRUE(server.Holds(1));
  server.Kill();
  ASSERT_TRUE(caller.JoinAll());
  EXPECT_EQ(ended.how, "lost") << ended.what;
  EXPECT_EQ(ended.what, kLostCount);
}

// ---- a thread's ScopedCallDeadline against a real server process ----

// The bound of the scopes below; the call timeout lies far past it, so that
// a channel which did not give a call up at its scope ends the call there
// (and fails the test by the bound's source) rather than hold it.
constexpr int kScopeMs = 300;
constexpr int kSafetyNetMs = 20000;

// A slow implementation (the held GetCount) outlasts a 300 ms scope: that
// GetCount alone is given up, with DeadlineExceededError from the scope,
// while another thread's call on the same connection, held too, has its
// count once the server answers; the late reply is dropped, and later
// calls on the connection are answered.
TEST(DeadlineScopeEndToEnd, AGetCountPastItsScopeIsGivenUpAloneAndTheConnectionGoesOn) {
  StuckServer server;
  ASSERT_TRUE(server.Published()) << server.Stderr();
  auto proxy = ConnectBounded(kSafetyNetMs);
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  ASSERT_TRUE(server.Stall());

  Ended other;
  vpbc_reliability::ThreadGroup caller;
  caller.Spawn("unscoped caller", [&, copy = counter] { other = EndOf(*copy); });
  ASSERT_TRUE(server.Holds(1));

  kovo::qel::CaptureSink sink;
  {
    const wirex::ScopedCallDeadline scope{std::chrono::milliseconds(kScopeMs)};
    const auto start = std::chrono::steady_clock::now();
    try {
      counter->GetCount();
      ADD_FAILURE() << "a count from a stalled server";
    } catch (const wirex::DeadlineExceededError& e) {
      EXPECT_EQ(e.Deadline().source, wirex::CallDeadline::Source::kScope) << e.what();
      EXPECT_EQ(e.Deadline().boundMs, kScopeMs);
      EXPECT_FALSE(e.ConnectionClosed()) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("'CounterServer.GetCount' within 300 ms (the thread's ScopedCallDeadline)"));
      EXPECT_THAT(e.what(), HasSubstr("the connection stays usable"));
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kScopeMs));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not given up at its scope: " << e.what();
    }
  }
  // The given-up call reached the server, which still holds it.
  EXPECT_TRUE(server.Holds(2));
  ASSERT_TRUE(server.Release());
  ASSERT_TRUE(caller.JoinAll());
  EXPECT_EQ(other.how, "count") << other.what;

  const Ended later = EndOf(*counter);
  EXPECT_EQ(later.how, "count") << later.what;
  EXPECT_NE(proxy->get(), nullptr);
  EXPECT_EQ(TimeoutEntries(sink), 0u);
  EXPECT_EQ(sink.CountText(kLostGet), 0u);
  counter.reset();
  proxy.reset();
  EXPECT_TRUE(server.BecomesIdle());
  EXPECT_TRUE(server.Quit());
}

// A get past its scope cannot drop its reply: the server counts the
// counter's reference for the connection once it answers. So the
// connection is closed, and the server lets go of everything it held for
// it while this client still holds its references, which now see a lost
// connection.
TEST(DeadlineScopeEndToEnd, AGetPastItsScopeClosesItsConnectionAndTheServerKeepsNothing) {
  StuckServer server;
  ASSERT_TRUE(server.Published()) << server.Stderr();
  auto proxy = ConnectBounded(kSafetyNetMs);
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  ASSERT_TRUE(server.Stall());

  kovo::qel::CaptureSink sink;
  {
    const wirex::ScopedCallDeadline scope{std::chrono::milliseconds(kScopeMs)};
    try {
      proxy->get();
      ADD_FAILURE() << "no error from a get past its scope";
    } catch (const wirex::DeadlineExceededError& e) {
      EXPECT_EQ(e.Deadline().source, wirex::CallDeadline::Source::kScope) << e.what();
      EXPECT_TRUE(e.ConnectionClosed()) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("the connection was closed"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not given up at its scope: " << e.what();
    }
  }
  EXPECT_EQ(sink.CountText(kLostGet), 0u);
  const Ended later = EndOf(*counter);
  EXPECT_EQ(later.how, "lost") << later.what;
  ASSERT_TRUE(server.Release());
  EXPECT_TRUE(server.BecomesIdle()) << "the server kept what it held for a closed connection";
  counter.reset();
  proxy.reset();
  EXPECT_TRUE(server.Quit());
}

// Past WIREX_MAX_CALLS over the real transport, the refusal names the call
// (the counter's object, its module, GetCount's method) after its kind; the
// held call goes on and has its count once the server answers.
TEST(DeadlineEndToEnd, ARefusedCallIsNamed) {
  StuckServer server;
  ASSERT_TRUE(server.Published()) << server.Stderr();
  auto proxy = ConnectWith([](wirex::Settings& settings) {
    settings.callTimeoutMs = 0;
    settings.maxCallsInFlight = 1;
  });
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  ASSERT_TRUE(server.Stall());
  Ended held;
  vpbc_reliability::ThreadGroup caller;
  caller.Spawn("held caller", [&, copy = counter] { held = EndOf(*copy); });
  ASSERT_TRUE(server.Holds(1));
  const Ended refused = EndOf(*counter);
  EXPECT_EQ(refused.how, "RemoteCallError") << refused.what;
  EXPECT_EQ(refused.what.rfind("remote call refused (object ", 0), 0u) << refused.what;
  EXPECT_THAT(refused.what,
              HasSubstr(", module \"vexo\", method 2): 1 calls already wait on this connection (WIREX_MAX_CALLS)"));
  ASSERT_TRUE(server.Release());
  ASSERT_TRUE(caller.JoinAll());
  EXPECT_EQ(held.how, "count") << held.what;
  counter.reset();
  proxy.reset();
  EXPECT_TRUE(server.BecomesIdle());
  EXPECT_TRUE(server.Quit());
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(VPBC_TEST_PEER)
  // Read by this process once, at its first connection: set before any.
  RuntimeFolder() = vpbc_test::MakeTemporaryFolder("vpbc-deadline");
  ::setenv("WIREX_RUNTIME_DIR", RuntimeFolder().c_str(), 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
#if defined(VPBC_TEST_PEER)
  vpbc_test::RemoveFolder(RuntimeFolder());
#endif
  return status;
}
