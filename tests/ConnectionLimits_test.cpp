// The runtime's per-connection limits: a client that goes past one loses
// that connection (or, for calls in flight, that call) with a log entry,
// while every other connection goes on as before.
//   WIREX_MAX_STUBS        objects a server publishes on one connection
//   WIREX_MAX_FRAME_BYTES  the largest frame body a server reads
//   WIREX_MAX_CALLS        calls one client connection has waiting at once
//   WIREX_CALL_TIMEOUT_MS  how long a call waits for its reply
// This test process is the client; the server is a copy of this binary in its
// server role (Roles.h), whose get hands out a fresh counter (a new stub)
// on every call, so the stub limit is reachable.

#include <signal.h>

#ifdef _WIN32
#include "WindowsApi.h"
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "core/PeerEntryLimiter.h"
#include "core/RuntimeOptions.h"
#include "kovo/qel/CaptureSink.h"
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

constexpr std::int64_t kPages = 5150;
constexpr int kMaxStubs = 8;
constexpr int kMaxFrameBytes = 64;
// This process's own limit of waiting calls per connection (set in main).
constexpr int kMaxCalls = 2;

std::string& RuntimeFolder() {
  static std::string folder;
  return folder;
}

std::unique_ptr<PeerServer> StartServer(const std::string& mode, std::vector<std::string> environment) {
  return std::make_unique<PeerServer>(
      std::vector<std::string>{vpbc_reliability::SelfPath(), "--role", "server", std::to_string(kPages), mode},
      RuntimeFolder(), false, std::move(environment));
}

// A connection made with this process's settings as `change` leaves them.
template <typename Change>
std::shared_ptr<IServer> ConnectWith(Change change) {
  namespace wirex = brix::corekit::wirex;
  wirex::RuntimeOptions options = wirex::CurrentRuntimeOptions();
  change(options.settings);
  wirex::OverrideRuntimeOptions(&options);
  struct Restore {
    ~Restore() { wirex::OverrideRuntimeOptions(nullptr); }
  } restore;
  return IServer::Connect();
}

// A bare link to the server, speaking frames by hand: a Unix socket, or on
// Windows a client end of the service's named pipe (blocking, byte mode).
class RawLink {
 public:
  explicit RawLink(const std::string& endpoint) {
#ifdef _WIN32
    std::wstring name(endpoint.size(), L'\0');
    name.resize(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, endpoint.data(),
                                                               static_cast<int>(endpoint.size()), name.data(),
                                                               static_cast<int>(name.size()))));
    // Every instance may be taken for a moment; the server makes another.
    for (int attempt = 0; attempt < 100 && pipe_ == INVALID_HANDLE_VALUE; ++attempt) {
      pipe_ = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (pipe_ == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeW(name.c_str(), 1000)))
        break;
    }
    connected_ = pipe_ != INVALID_HANDLE_VALUE;
#else
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, endpoint.c_str(), endpoint.size() + 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // A server that keeps a link the test expects closed fails the test
    // instead of hanging it.
    timeval bound{20, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
#endif
  }
  ~RawLink() {
#ifdef _WIN32
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  RawLink(const RawLink&) = delete;
  RawLink& operator=(const RawLink&) = delete;
  bool Connected() const { return connected_; }

  bool SendFrame(std::uint8_t kind, std::uint32_t callId, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> frame;
    Put32(frame, static_cast<std::uint32_t>(5 + body.size()));
    frame.push_back(kind);
    Put32(frame, callId);
    frame.insert(frame.end(), body.begin(), body.end());
#ifdef _WIN32
    DWORD written = 0;
    return ::WriteFile(pipe_, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr) &&
           written == frame.size();
#else
    return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
#endif
  }
  // The kind of the next frame (its body in LastBody()), or -1 when the
  // server closed the link.
  int ReadFrameKind() {
    std::uint8_t header[9];
    if (!ReadExact(header, sizeof header)) return -1;
    const std::uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    std::vector<std::uint8_t> body(length - 5);
    if (!body.empty() && !ReadExact(body.data(), body.size())) return -1;
    lastBody_.assign(body.begin(), body.end());
    lastCallId_ = header[5] | (header[6] << 8) | (header[7] << 16) | (static_cast<std::uint32_t>(header[8]) << 24);
    return header[4];
  }
  const std::string& LastBody() const { return lastBody_; }
  std::uint32_t LastCallId() const { return lastCallId_; }
  // Sends raw bytes, whatever they are.
  bool SendBytes(const std::vector<std::uint8_t>& bytes) {
#ifdef _WIN32
    DWORD written = 0;
    return ::WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
#else
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
#endif
  }
  // A proper hello of this service, answered.
  bool Greet() {
    if (!SendFrame(1, 1, Hello())) return false;
    return ReadFrameKind() == 2;
  }
  static std::vector<std::uint8_t> Hello() {
    std::vector<std::uint8_t> hello;
    Put32(hello, 3);
    for (const char* module : {"vexoprinterbillingcounter", "vexo", "unitlink"}) PutText(hello, module);
    return hello;
  }

  static void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  static void PutText(std::vector<std::uint8_t>& out, const std::string& text) {
    Put32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }

 private:
  bool ReadExact(std::uint8_t* into, std::size_t size) {
    while (size > 0) {
#ifdef _WIN32
      DWORD n = 0;
      if (!::ReadFile(pipe_, into, static_cast<DWORD>(size), &n, nullptr) || n == 0) return false;
#else
      const ssize_t n = ::recv(fd_, into, size, 0);
      if (n <= 0) return false;
#endif
      into += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
#ifdef _WIN32
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool connected_ = false;
  std::string lastBody_;
  std::uint32_t lastCallId_ = 0;
};

// `count` requests of the registered object (module 0) calling `method`,
// their call ids from `firstCallId` on, as one run of bytes.
std::vector<std::uint8_t> Requests(int count, std::uint32_t method, std::uint32_t firstCallId) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < count; ++i) {
    RawLink::Put32(bytes, 5 + 9);
    bytes.push_back(3);
    RawLink::Put32(bytes, firstCallId + static_cast<std::uint32_t>(i));
    RawLink::Put32(bytes, 0);
    bytes.push_back(0);
    RawLink::Put32(bytes, method);
  }
  return bytes;
}

constexpr std::uint32_t kHandshake = 0;
constexpr std::uint32_t kGet = 2;
// The server's entry when a connection first reaches the bound of requests
// read ahead of their answers.
constexpr const char* kReadAhead = "of its requests wait for their answers, past the 256 read ahead of them";

std::size_t Occurrences(const std::string& log, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// The server's log once every one of `entries` is in it (or once kHungAfter
// has passed): what the server writes reaches this process on a thread of
// its own, so an entry written before a reply may still be on its way when
// the reply has come.
std::string LogWith(PeerServer& server, const std::vector<std::string>& entries) {
  std::string log;
  Eventually([&] {
    log = server.Child().Stderr();
    for (const auto& entry : entries)
      if (log.find(entry) == std::string::npos) return false;
    return true;
  });
  return log;
}

// What a failure says about the server: whether it still runs, and its log.
std::string ServerState(PeerServer& server) {
  const auto ended = server.Child().Wait(std::chrono::milliseconds(0));
  return (ended ? "the server ended: " + ended->ToString() : std::string("the server runs")) + "; its log:\n" +
         server.Child().Stderr();
}

// A client that keeps every counter it gets hits the stub limit; that
// connection is closed (its counters stop working), with a log entry naming
// the limit, and another client's connection serves on.
TEST(ConnectionLimitsTest, PastTheStubLimitOnlyThatConnectionCloses) {
  auto server = StartServer("fresh", {"WIREX_MAX_STUBS=" + std::to_string(kMaxStubs)});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();

  auto other = IServer::Connect();
  ASSERT_NE(other, nullptr);
  auto otherCounter = other->get();
  ASSERT_NE(otherCounter, nullptr);

  auto hoarder = IServer::Connect();
  ASSERT_NE(hoarder, nullptr);
  std::vector<std::shared_ptr<ICounterServer>> held;
  bool refused = false;
  for (int i = 0; i < 2 * kMaxStubs && !refused; ++i) {
    std::shared_ptr<ICounterServer> counter;
    try {
      counter = hoarder->get();
    } catch (const std::exception&) {
    }
    if (counter)
      held.push_back(std::move(counter));
    else
      refused = true;
  }
  ASSERT_TRUE(refused) << "no get was refused after " << held.size() << " counters";
  // Every counter up to the limit was served: the registered object's stub,
  // which the connection holds from its start, is not counted against it.
  EXPECT_EQ(static_cast<int>(held.size()), kMaxStubs) << server->Child().Stderr();
  EXPECT_NE(LogWith(*server, {"WIREX_MAX_STUBS"}).find("WIREX_MAX_STUBS"), std::string::npos)
      << server->Child().Stderr();

  // That connection is gone: its counters no longer answer.
  ASSERT_FALSE(held.empty());
  EXPECT_THROW(held.front()->GetCount(), std::exception);
  held.clear();
  hoarder.reset();

  // The other one serves on.
  EXPECT_EQ(otherCounter->GetCount(), kPages);
  auto again = other->get();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetCount(), kPages);
  again.reset();
  otherCounter.reset();
  other.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}

// A request whose body is exactly the frame limit is served; one byte more
// and the server closes that link, logging it, while a client connected
// before goes on.
TEST(ConnectionLimitsTest, PastTheFrameLimitOnlyThatConnectionCloses) {
  auto server = StartServer("shared", {"WIREX_MAX_FRAME_BYTES=" + std::to_string(kMaxFrameBytes)});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  auto other = IServer::Connect();
  ASSERT_NE(other, nullptr);

  RawLink raw(server->SocketPath());
  ASSERT_TRUE(raw.Connected());
  std::vector<std::uint8_t> hello;
  RawLink::Put32(hello, 3);
  for (const char* module : {"vexoprinterbillingcounter", "vexo", "unitlink"}) RawLink::PutText(hello, module);
  ASSERT_LE(hello.size(), static_cast<std::size_t>(kMaxFrameBytes));
  ASSERT_TRUE(raw.SendFrame(1, 1, hello));
  ASSERT_EQ(raw.ReadFrameKind(), 2);  // the hello's answer

  // A handshake request (object 0, module 0, method 0) padded to the limit:
  // bytes after the last argument are ignored.
  std::vector<std::uint8_t> request;
  RawLink::Put32(request, 0);
  request.push_back(0);
  RawLink::Put32(request, 0);
  request.resize(kMaxFrameBytes, 0xEE);
  ASSERT_TRUE(raw.SendFrame(3, 2, request));
  EXPECT_EQ(raw.ReadFrameKind(), 4);  // a reply

  const std::size_t logged = server->Child().Stderr().size();
  request.push_back(0xEE);
  raw.SendFrame(3, 3, request);
  EXPECT_EQ(raw.ReadFrameKind(), -1) << "the server kept the link open";
  EXPECT_TRUE(Eventually([&] { return server->Child().Stderr().size() > logged; })) << "nothing was logged";

  auto counter = other->get();
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->GetCount(), kPages);
  counter.reset();
  other.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}

// A peer that sends request after request the server cannot serve (an
// unknown method of the registered object) makes it write a few entries and
// then one summary when its connection closes, not one entry per request:
// the entries the component writes while serving it count too.
TEST(ConnectionLimitsTest, EntriesAPeerCausesAreBoundedWithOneSummaryAtClose) {
  constexpr int kRequests = 200;
  auto server = StartServer("shared", {});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  const auto count = [](const std::string& log, const std::string& what) {
    int n = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  {
    RawLink raw(server->SocketPath());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Greet());
    std::vector<std::uint8_t> request;
    RawLink::Put32(request, 0);  // the registered object
    request.push_back(0);        // its module
    RawLink::Put32(request, 77);  // no such method
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_TRUE(raw.SendFrame(3, static_cast<std::uint32_t>(10 + i), request));
      ASSERT_NE(raw.ReadFrameKind(), -1) << "request " << i << " was not answered";
    }
  }
  const std::string summary = "more entries about its input were left out";
  ASSERT_TRUE(Eventually([&] { return server->Child().Stderr().find(summary) != std::string::npos; }))
      << server->Child().Stderr();
  const std::string log = server->Child().Stderr();
  EXPECT_EQ(count(log, "Unsupported method"), 3) << log;
  EXPECT_EQ(count(log, summary), 1) << log;
  EXPECT_NE(log.find("closed; " + std::to_string(kRequests - 3) + " " + summary), std::string::npos) << log;
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}

// With the server frozen, calls pile up on one connection: the ones past this
// process's limit are refused at once instead of waiting, the ones within it
// wait and complete once the server runs again, and the connection goes on.
TEST(ConnectionLimitsTest, PastTheCallsLimitTheExtraCallsAreRefused) {
  auto server = StartServer("shared", {});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  auto proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);

  constexpr int kCallers = kMaxCalls + 3;
  ASSERT_TRUE(server->Freeze());
  std::atomic<int> refused{0};
  std::atomic<int> answered{0};
  std::atomic<int> other{0};
  ThreadGroup callers;
  for (int t = 0; t < kCallers; ++t)
    callers.Spawn("caller " + std::to_string(t), [&, copy = proxy] {
      try {
        auto counter = copy->get();
        (counter ? answered : other) += 1;
      } catch (const brix::corekit::wirex::RemoteCallError&) {
        ++refused;
      } catch (const std::exception&) {
        ++other;
      }
    });
  // The frozen server answers nothing, so exactly the extra calls come back.
  EXPECT_TRUE(Eventually([&] { return refused.load() == kCallers - kMaxCalls; })) << refused.load() << " refused";
  EXPECT_EQ(answered.load(), 0);
  EXPECT_TRUE(server->Resume());
  std::string hung;
  ASSERT_TRUE(callers.JoinAll(kHungAfter, &hung)) << "hung: " << hung;
  EXPECT_EQ(refused.load(), kCallers - kMaxCalls);
  EXPECT_EQ(answered.load(), kMaxCalls);
  EXPECT_EQ(other.load(), 0);

  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->GetCount(), kPages);
  counter.reset();
  proxy.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}

// A server that stops answering (frozen: stopped, or every thread suspended
// on Windows) holds a call no longer than WIREX_CALL_TIMEOUT_MS: the call ends
// as a lost connection does (get: its one fatal entry and no counter;
// GetCount: the connection-lost error), with one log entry naming the bound.
// Later calls on that connection fail at once, and a new Connect serves once
// the server runs again.
TEST(ConnectionLimitsTest, PastTheCallTimeoutTheConnectionIsLost) {
  namespace wirex = brix::corekit::wirex;
  constexpr const char* kLostGet =
      "The connection was lost unexpectedly during method call but 'Server.get' has a return value or out params!";
  auto server = StartServer("shared", {});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  const auto timeoutEntries = [](const kovo::qel::CaptureSink& sink) {
    std::size_t n = 0;
    for (const auto& log : sink.Logs())
      n += log.component == "WIREX" && log.text.find("WIREX_CALL_TIMEOUT_MS") != std::string::npos ? 1 : 0;
    return n;
  };
  const struct {
    const char* name;
    bool getCount;
  } rows[] = {{"get", false}, {"GetCount", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Far above what a call takes on a loaded machine: the calls made while
    // the server runs never race the bound.
    auto proxy = ConnectWith([](wirex::Settings& settings) { settings.callTimeoutMs = 2000; });
    ASSERT_NE(proxy, nullptr);
    auto counter = proxy->get();
    ASSERT_NE(counter, nullptr);
    ASSERT_TRUE(server->Freeze());

    kovo::qel::CaptureSink sink;
    bool raised = false;
    std::shared_ptr<ICounterServer> result;
    ASSERT_TRUE(vpbc_reliability::CompletesWithin([&] {
      if (!row.getCount) {
        result = proxy->get();
        return;
      }
      try {
        counter->GetCount();
      } catch (const std::exception&) {
        raised = true;
      }
    }));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(raised, row.getCount);
    EXPECT_EQ(sink.CountText(kLostGet), row.getCount ? 0u : 1u);
    EXPECT_EQ(timeoutEntries(sink), 1u) << ServerState(*server);
    // The server is still frozen: only a closed connection answers now.
    EXPECT_EQ(proxy->get(), nullptr);
    EXPECT_THROW(counter->GetCount(), std::exception);
    EXPECT_EQ(timeoutEntries(sink), 1u);

    EXPECT_TRUE(server->Resume());
    counter.reset();
    proxy.reset();
    auto fresh = IServer::Connect();
    ASSERT_NE(fresh, nullptr);
    auto freshCounter = fresh->get();
    ASSERT_NE(freshCounter, nullptr);
    EXPECT_EQ(freshCounter->GetCount(), kPages);
    freshCounter.reset();
    fresh.reset();
    EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  }
  EXPECT_TRUE(server->Quit());
}

// A call that finds every lane of its connection busy opens one more; on a
// stuck server that lane's join is held to WIREX_CALL_TIMEOUT_MS as the
// calls are, not to WIREX_CONNECT_TIMEOUT_MS (here far past the watchdog),
// so every caller is free once the bound passes, with the lost-connection
// error.
TEST(ConnectionLimitsTest, PastTheCallTimeoutACallOpeningALaneIsLostToo) {
  namespace wirex = brix::corekit::wirex;
  auto server = StartServer("shared", {});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  // The bound far above what a call takes on a loaded machine: the calls
  // made while the server runs never race it.
  auto proxy = ConnectWith([](wirex::Settings& settings) {
    settings.callTimeoutMs = 2000;
    settings.connectTimeoutMs = 600000;
    settings.maxCallsInFlight = 64;
  });
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  // While the server runs, calls side by side open lanes: the server has
  // the connection's key, so the next lane is a join.
  const auto sideBySide = [&] {
    ThreadGroup callers;
    for (int t = 0; t < 8; ++t)
      callers.Spawn("caller " + std::to_string(t), [copy = counter] {
        for (int i = 0; i < 100; ++i) copy->GetCount();
      });
    return callers.JoinAll(kHungAfter);
  };
#ifdef _WIN32
  ASSERT_TRUE(sideBySide());
#else
  const std::size_t descriptors = server->OpenDescriptors();
  EXPECT_TRUE(Eventually([&] { return sideBySide() && server->OpenDescriptors() > descriptors; }))
      << "no lane was opened";
#endif

  // More callers than the eight lanes those can have opened: one of them
  // opens another while the server is frozen.
  ASSERT_TRUE(server->Freeze());
  std::atomic<int> lost{0};
  ThreadGroup callers;
  for (int t = 0; t < 12; ++t)
    callers.Spawn("frozen caller " + std::to_string(t), [copy = counter, &lost] {
      try {
        copy->GetCount();
      } catch (const wirex::ConnectionLostError&) {
        ++lost;
      } catch (const std::exception&) {
      }
    });
  std::string hung;
  EXPECT_TRUE(callers.JoinAll(kHungAfter, &hung)) << "hung: " << hung;
  EXPECT_EQ(lost.load(), 12);

  EXPECT_TRUE(server->Resume());
  counter.reset();
  proxy.reset();
  EXPECT_TRUE(server->BecomesIdle()) << ServerState(*server);
  EXPECT_TRUE(server->Quit());
}

// A peer that writes many more requests than the server reads ahead of
// their answers (5,000 in one write, more than one read of the server takes)
// before it reads any answer: the server stops reading at its bound and reads
// on as it answers, so every request is answered once, under its own call
// id, the pause is logged once, and the connection serves on.
TEST(ConnectionLimitsTest, RequestsPipelinedPastTheBoundAreAllAnswered) {
  constexpr int kRequests = 5000;
  auto server = StartServer("shared", {"WIREX_SERVER_THREADS=2"});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  RawLink raw(server->SocketPath());
  ASSERT_TRUE(raw.Connected());
  ASSERT_TRUE(raw.Greet());
  ASSERT_TRUE(raw.SendBytes(Requests(kRequests, kHandshake, 1)));
  std::vector<int> answers(kRequests + 1, 0);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(raw.ReadFrameKind(), 4) << "answer " << i;
    const std::uint32_t id = raw.LastCallId();
    ASSERT_TRUE(id >= 1 && id <= static_cast<std::uint32_t>(kRequests)) << id;
    ++answers[id];
  }
  for (int id = 1; id <= kRequests; ++id) EXPECT_EQ(answers[static_cast<std::size_t>(id)], 1) << "call " << id;
  ASSERT_TRUE(raw.SendBytes(Requests(1, kHandshake, kRequests + 1)));
  EXPECT_EQ(raw.ReadFrameKind(), 4);
  EXPECT_EQ(raw.LastCallId(), static_cast<std::uint32_t>(kRequests + 1));
  EXPECT_EQ(Occurrences(LogWith(*server, {kReadAhead}), kReadAhead), 1u) << server->Child().Stderr();
  EXPECT_TRUE(server->Quit());
}

// A server withdraws and ends in time while a connection is not read at its
// bound, its answers unread by the peer: on Windows such a connection has no
// read posted for the withdrawal to cancel.
TEST(ConnectionLimitsTest, AServerStopsWithAConnectionAtItsBound) {
  auto server = StartServer("shared", {"WIREX_SERVER_THREADS=2"});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  RawLink raw(server->SocketPath());
  ASSERT_TRUE(raw.Connected());
  ASSERT_TRUE(raw.Greet());
  ASSERT_TRUE(raw.SendBytes(Requests(5000, kHandshake, 1)));
  ASSERT_TRUE(Eventually([&] { return Occurrences(server->Child().Stderr(), kReadAhead) == 1; }))
      << server->Child().Stderr();
  EXPECT_TRUE(server->Quit());
}

// Calls slower than WIREX_CONNECT_TIMEOUT_MS (gets held at the gate of the
// gated server) with the session at its bound and a frame half read behind
// them: the server, not the peer, holds that frame up, so its deadline waits
// and starts again once the server reads on. Finished at once then, the
// frame is answered and the connection kept; never finished, it is closed
// once the deadline has run again in full, not at the first tick after the
// server reads on.
TEST(ConnectionLimitsTest, AFrameHeldUpByTheBoundKeepsItsConnection) {
  constexpr int kGets = 300;
  constexpr int kDeadlineMs = 1000;
  struct Row {
    const char* name;
    bool finished;
  };
  for (const Row& row : {Row{"finished once the gate opens", true}, Row{"never finished", false}}) {
    SCOPED_TRACE(row.name);
    auto server = std::make_unique<PeerServer>(
        std::vector<std::string>{vpbc_reliability::SelfPath(), "--role", "gated", std::to_string(kPages)},
        RuntimeFolder(), false,
        // Two workers and no more: the pool does not grow past the calls held
        // at the gate, so those two are all that runs.
        std::vector<std::string>{"WIREX_SERVER_THREADS=2", "WIREX_MAX_SERVER_THREADS=2",
                                 "WIREX_CONNECT_TIMEOUT_MS=" + std::to_string(kDeadlineMs)});
    ASSERT_TRUE(server->Published()) << server->Child().Stderr();
    const auto expect = [&](const std::string& command, const std::string& line) {
      if (!command.empty() && !server->Child().WriteLine(command)) return false;
      for (;;) {
        auto got = server->Child().ReadLine(kHungAfter);
        if (!got) return false;
        if (*got == line) return true;
      }
    };
    ASSERT_TRUE(expect("shut", "gate shut"));
    RawLink raw(server->SocketPath());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Greet());
    std::vector<std::uint8_t> bytes = Requests(kGets, kGet, 1);
    const std::vector<std::uint8_t> last = Requests(1, kGet, kGets + 1);
    const std::size_t half = last.size() / 2;
    bytes.insert(bytes.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(half));
    ASSERT_TRUE(raw.SendBytes(bytes));
    // Both workers wait at the gate, and the tick runs on a worker: nothing
    // in the server runs that could say when the deadline has passed. Past
    // this wait (which a slow machine only makes longer) a deadline that had
    // gone on counting would be spent by the first tick after the gate opens.
    ASSERT_TRUE(expect("", "waiting 2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kDeadlineMs));
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(expect("open", "gate open"));
    if (row.finished) {
      // Sent at once: the server reads it when it reads on (before the
      // restart it waits unread, after it it comes within a moment), so the
      // test's own steps never race the deadline.
      ASSERT_TRUE(raw.SendBytes(std::vector<std::uint8_t>(last.begin() + static_cast<std::ptrdiff_t>(half), last.end())));
      // Two workers: the last answer may come before some of the others.
      std::vector<int> answers(kGets + 2, 0);
      for (int i = 0; i <= kGets; ++i) {
        ASSERT_EQ(raw.ReadFrameKind(), 4) << "answer " << i;
        ASSERT_TRUE(raw.LastCallId() >= 1 && raw.LastCallId() <= kGets + 1) << raw.LastCallId();
        ++answers[raw.LastCallId()];
      }
      for (int id = 1; id <= kGets + 1; ++id) EXPECT_EQ(answers[static_cast<std::size_t>(id)], 1) << "call " << id;
      EXPECT_EQ(server->Child().Stderr().find("a frame stayed unfinished"), std::string::npos)
          << server->Child().Stderr();
    } else {
      // Read as they come, so that no answer waits on a full buffer; the
      // link then ends (on a pipe, answers not yet read may go with it).
      int answers = 0;
      while (answers <= kGets && raw.ReadFrameKind() == 4) ++answers;
      EXPECT_LE(answers, kGets) << "the unfinished frame was answered";
      const std::string expired = "a frame stayed unfinished for " + std::to_string(kDeadlineMs) + " ms";
      ASSERT_TRUE(Eventually([&] { return Occurrences(server->Child().Stderr(), expired) != 0; }))
          << server->Child().Stderr();
      // The deadline starts again after the gate has opened, so the entry
      // cannot come sooner than a whole deadline after it (a slow machine
      // only makes it later).
      EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(kDeadlineMs));
      EXPECT_EQ(Occurrences(server->Child().Stderr(), expired), 1u) << server->Child().Stderr();
    }
    const std::string log = LogWith(*server, {kReadAhead});
    EXPECT_EQ(Occurrences(log, kReadAhead), 1u) << log;
    EXPECT_TRUE(server->Quit());
  }
}

// A full server refuses the next peer at once with one kRefused frame that
// says why, and closes the link; while some of its peers have not finished
// their hello, the oldest of them makes room for a new peer instead, so a
// well-behaved client still gets in. Clients that hold a counter are never
// closed to make room.
#ifndef _WIN32
TEST(ConnectionLimitsTest, AFullServerRefusesWithItsReasonAndKeepsRoomForAGoodClient) {
  constexpr int kLimit = 3;
  auto server = StartServer("shared", {"WIREX_MAX_CONNECTIONS=" + std::to_string(kLimit)});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  const std::size_t descriptors = server->OpenDescriptors();
  std::vector<std::unique_ptr<RawLink>> silent;
  for (int i = 0; i < kLimit; ++i) {
    silent.push_back(std::make_unique<RawLink>(server->SocketPath()));
    ASSERT_TRUE(silent.back()->Connected());
  }
  // Taken by the server (not only queued by the kernel) before the rest.
  EXPECT_TRUE(Eventually([&] { return server->OpenDescriptors() >= descriptors + kLimit; }));
  // Each good client takes the place of the oldest silent peer.
  std::vector<std::shared_ptr<IServer>> good;
  std::vector<std::shared_ptr<ICounterServer>> counters;
  for (int i = 0; i < kLimit; ++i) {
    good.push_back(IServer::Connect());
    ASSERT_TRUE(good.back()) << "good client " << i;
    EXPECT_EQ(silent[static_cast<std::size_t>(i)]->ReadFrameKind(), -1) << "silent peer " << i << " was kept";
    counters.push_back(good.back()->get());
    ASSERT_NE(counters.back(), nullptr);
  }
  // Now every place is taken by a greeted peer holding a counter: the next
  // one is refused.
  RawLink refused(server->SocketPath());
  ASSERT_TRUE(refused.Connected());
  EXPECT_EQ(refused.ReadFrameKind(), 7);
  EXPECT_EQ(refused.LastBody(), "the server is full (" + std::to_string(kLimit) + " connections)");
  EXPECT_EQ(refused.ReadFrameKind(), -1);
  EXPECT_THROW(IServer::Connect(), std::exception);
  const std::string log =
      LogWith(*server, {"the server is full (3 connections) (WIREX_MAX_CONNECTIONS)", "had not finished its hello"});
  EXPECT_NE(log.find("the server is full (3 connections) (WIREX_MAX_CONNECTIONS)"), std::string::npos) << log;
  EXPECT_NE(log.find("had not finished its hello"), std::string::npos) << log;

  // The good ones serve on; once one leaves there is room again.
  auto counter = good.front()->get();
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->GetCount(), kPages);
  counter.reset();
  counters.pop_back();
  good.pop_back();
  EXPECT_TRUE(Eventually([&] {
    try {
      good.push_back(IServer::Connect());
      return good.back() != nullptr;
    } catch (const std::exception&) {
      return false;
    }
  }));
  counters.clear();
  good.clear();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}
#endif

// A peer that does not finish its hello, or stalls in the middle of a
// frame, is closed once WIREX_CONNECT_TIMEOUT_MS has passed, each with an
// entry that says why; a good client is served meanwhile.
TEST(ConnectionLimitsTest, AStalledHelloAndAStalledFrameAreClosed) {
  // The good client's hello and the stalling peer's own must be read within
  // the bound on a loaded machine too: it is far above what that takes.
  constexpr int kBoundMs = 2000;
  auto server = StartServer("shared", {"WIREX_CONNECT_TIMEOUT_MS=" + std::to_string(kBoundMs)});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  auto good = IServer::Connect();
  ASSERT_NE(good, nullptr);

  RawLink hello(server->SocketPath());
  ASSERT_TRUE(hello.Connected());
  std::vector<std::uint8_t> start;
  RawLink::Put32(start, 5 + 40);
  start.push_back(1);
  ASSERT_TRUE(hello.SendBytes(start));  // 5 of the hello's bytes

  RawLink frame(server->SocketPath());
  ASSERT_TRUE(frame.Connected());
  ASSERT_TRUE(frame.Greet());
  std::vector<std::uint8_t> part;
  RawLink::Put32(part, 5 + 100);
  part.push_back(3);
  RawLink::Put32(part, 9);
  part.resize(part.size() + 10, 0);
  ASSERT_TRUE(frame.SendBytes(part));  // a request's header and 10 of its 100 bytes

  EXPECT_EQ(hello.ReadFrameKind(), -1);
  EXPECT_EQ(frame.ReadFrameKind(), -1);
  EXPECT_TRUE(Eventually([&] {
    const std::string log = server->Child().Stderr();
    return log.find("did not complete its hello within " + std::to_string(kBoundMs) + " ms") != std::string::npos &&
           log.find("a frame stayed unfinished for " + std::to_string(kBoundMs) + " ms (19 bytes of it received") !=
               std::string::npos;
  })) << server->Child().Stderr();

  auto counter = good->get();
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->GetCount(), kPages);
  counter.reset();
  good.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}

#if !defined(_WIN32) && defined(VPBC_TEST_PEER)
// Forty peers each announce a frame of the limit (4 MiB), send half of it
// and stall: the server holds no more than its budget for them
// (WIREX_MAX_PENDING_BYTES, here 17 MiB: room for eight), closing the largest holders past
// it with an entry each, and once the peers are gone its memory goes back.
// The server's resident memory is read from /proc.
TEST(ConnectionLimitsTest, StalledFramesHoldNoMoreThanTheBudgetAndTheMemoryGoesBack) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory makes the resident size meaningless";
#endif
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kBudget = 17 * kMiB;
  auto server = StartServer("shared", {"WIREX_MAX_PENDING_BYTES=" + std::to_string(kBudget)});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  const std::size_t before = server->ResidentBytes();
  ASSERT_NE(before, 0u);

  vpbc_test::ChildOptions options;
  options.argv = {VPBC_TEST_PEER, "stall", "40", std::to_string(2 * kMiB)};
  options.env = vpbc_test::SocketEnvironment(RuntimeFolder());
  auto peer = std::make_unique<vpbc_test::ChildProcess>(options);
  ASSERT_EQ(peer->ReadLine(kHungAfter).value_or(""), "stalled 40") << peer->Stderr();
  const std::size_t during = server->ResidentBytes();
  ASSERT_TRUE(peer->WriteLine("status"));
  const std::string open = peer->ReadLine(kHungAfter).value_or("");
  // Eight half-frames fit the budget; a ninth may still be on its way in.
  EXPECT_TRUE(open == "open 8" || open == "open 9") << open;
  EXPECT_LT(during, before + kBudget + 16 * kMiB) << "resident " << during << " bytes, " << before << " before";
  EXPECT_NE(LogWith(*server, {"(WIREX_MAX_PENDING_BYTES) is spent"}).find("(WIREX_MAX_PENDING_BYTES) is spent"),
            std::string::npos)
      << server->Child().Stderr();

  peer.reset();  // its links close with it
  std::size_t after = 0;
  EXPECT_TRUE(Eventually([&] {
    after = server->ResidentBytes();
    return after < before + 4 * kMiB;
  })) << "resident " << after << " bytes after the peers left, " << before << " before";
  std::cout << "server resident memory: " << before / 1024 << " KiB before, " << during / 1024
            << " KiB with 40 stalled 2 MiB frames (budget " << kBudget / 1024 << " KiB), " << after / 1024
            << " KiB after" << std::endl;

  auto client = IServer::Connect();
  ASSERT_NE(client, nullptr);
  auto counter = client->get();
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->GetCount(), kPages);
  counter.reset();
  client.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}

// A peer that pipelines small requests faster than the server answers them
// (300,000 handshakes of 18 bytes, written as fast as the link takes them,
// their answers read on the side) is read no further ahead than the bound of
// unanswered requests: the server's memory stays flat while the flood runs,
// a good client is served meanwhile, every request is answered and the pause
// is logged once. A flooder that goes away mid-flood, its requests
// unanswered, has its connection closed; a server stops in time with a
// flooder at its bound.
TEST(ConnectionLimitsTest, AFloodOfRequestsIsReadOnlyAsFarAheadAsTheBound) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Slower, and a sanitizer's shadow memory makes the resident size meaningless.
  constexpr bool kMeasured = false;
  constexpr std::int64_t kRequests = 100000;
#else
  constexpr bool kMeasured = true;
  constexpr std::int64_t kRequests = 300000;
#endif
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // The pool kept at its core: what is measured is the memory the requests
  // read ahead take, not the stacks and heaps of workers that a loaded
  // machine makes the pool add (its growth has a bound and tests of its own).
  auto server = StartServer("shared", {"WIREX_SERVER_THREADS=2", "WIREX_MAX_SERVER_THREADS=2"});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  auto good = IServer::Connect();
  ASSERT_NE(good, nullptr);
  auto counter = good->get();
  ASSERT_NE(counter, nullptr);
  const std::size_t before = server->ResidentBytes();
  ASSERT_NE(before, 0u);
  const auto flooder = [&](std::int64_t requests) {
    vpbc_test::ChildOptions options;
    options.argv = {VPBC_TEST_PEER, "flood", std::to_string(requests)};
    options.env = vpbc_test::SocketEnvironment(RuntimeFolder());
    auto peer = std::make_unique<vpbc_test::ChildProcess>(options);
    EXPECT_EQ(peer->ReadLine(kHungAfter).value_or(""), "flooding") << peer->Stderr();
    return peer;
  };

  auto peer = flooder(kRequests);
  std::size_t most = 0;
  int served = 0;
  for (;;) {
    const std::string line = peer->ReadLine(kHungAfter).value_or("");
    if (line.rfind("sent ", 0) != 0) {
      ASSERT_EQ(line, "flooded " + std::to_string(kRequests)) << peer->Stderr();
      break;
    }
    most = std::max(most, server->ResidentBytes());
    EXPECT_EQ(counter->GetCount(), kPages);
    ++served;
  }
  EXPECT_GT(served, 0);
  EXPECT_EQ(peer->ReadLine(kHungAfter).value_or(""), "answered " + std::to_string(kRequests));
  std::cout << "server resident memory: " << before / 1024 << " KiB before, at most " << most / 1024
            << " KiB while " << kRequests << " requests flooded one connection" << std::endl;
  if (kMeasured) {
    // Unbounded, the server held about 200 bytes for each request read ahead.
    EXPECT_LT(most, before + 16 * kMiB) << "resident " << most << " bytes, " << before << " before";
  }
  EXPECT_EQ(Occurrences(LogWith(*server, {kReadAhead}), kReadAhead), 1u) << server->Child().Stderr();
  peer.reset();

  // Gone mid-flood: the connection closes, and only the good client's stays.
  peer = flooder(kRequests);
  EXPECT_EQ(peer->ReadLine(kHungAfter).value_or(""), "sent 50000");
  peer.reset();
  EXPECT_TRUE(server->Becomes("stubs=2 serverConnections=1 counters=1")) << server->Stats();
  EXPECT_EQ(counter->GetCount(), kPages);
  counter.reset();
  good.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();

  // Stopping with a flooder at the bound.
  peer = flooder(kRequests);
  EXPECT_EQ(peer->ReadLine(kHungAfter).value_or(""), "sent 50000");
  EXPECT_TRUE(server->Quit());
  std::string last;
  while (last.rfind("sent ", 0) == 0 || last.empty()) {
    const auto line = peer->ReadLine(kHungAfter);
    if (!line) break;
    last = *line;
  }
  EXPECT_EQ(last.rfind("lost after ", 0), 0u) << last;
}
#endif


#if defined(VPBC_TEST_PEER)
// The peer program: on Windows it sits beside this one (the build's path is
// one of the build machine), found there by its file name.
std::string PeerProgram() {
  const std::string built = VPBC_TEST_PEER;
#ifdef _WIN32
  std::string self = vpbc_reliability::SelfPath();
  self.erase(self.find_last_of("\\/") + 1);
  return self + built.substr(built.find_last_of("\\/") + 1);
#else
  return built;
#endif
}

// Thousands of peers, each committing one protocol fault: the server writes
// a few entries of that code a second across all of them and counts the
// rest in summaries, which come out with no further entry to bring them;
// every fault is in the log, written or counted. A good client is served
// all the while.
TEST(ConnectionLimitsTest, EntriesAboutManyPeersAreBoundedAcrossThemWithSummaries) {
  using brix::corekit::wirex::PeerEntryLimiter;
  constexpr int kFaults = 3000;
  auto server = StartServer("shared", {});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  auto good = IServer::Connect();
  ASSERT_TRUE(good);
  auto counter = good->get();
  ASSERT_NE(counter, nullptr);

  const auto started = std::chrono::steady_clock::now();
  vpbc_test::ChildOptions options;
  options.argv = {PeerProgram(), "faults", std::to_string(kFaults)};
  options.env = vpbc_test::SocketEnvironment(RuntimeFolder());
  vpbc_test::ChildProcess hostile(options);
  ASSERT_EQ(hostile.ReadLine(kHungAfter), "faulting") << hostile.Stderr();
  std::optional<std::string> done;
  int served = 0;
  while (!done) {
    ASSERT_EQ(counter->GetCount(), kPages) << "call " << served;
    ++served;
    done = hostile.ReadLine(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(*done, "faulted " + std::to_string(kFaults) + " closed " + std::to_string(kFaults)) << hostile.Stderr();

  const std::string fault = "[WIREX] ERROR 3011: connection from ";
  const std::string summary = " more entries of code 3011 were left out";
  int written = 0;
  int summaries = 0;
  long counted = 0;
  const auto read = [&] {
    written = summaries = 0;
    counted = 0;
    std::istringstream lines(server->Child().Stderr());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(fault) != std::string::npos && line.find("where the hello belongs") != std::string::npos) {
        ++written;
      }
      const std::size_t at = line.find(summary);
      if (at != std::string::npos) {
        const std::size_t begin = line.rfind(": ", at) + 2;
        counted += std::stol(line.substr(begin, at - begin));
        ++summaries;
      }
    }
    return written + counted == kFaults;
  };
  EXPECT_TRUE(Eventually(read)) << written << " written, " << counted << " counted\n" << server->Child().Stderr();
  // The bound, over the seconds the test saw go by (each interval may be
  // a part of one at either end).
  const long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 2;
  EXPECT_LE(written, PeerEntryLimiter::kPerSecond * seconds) << server->Child().Stderr();
  EXPECT_GE(summaries, 1);
  EXPECT_LE(summaries, seconds);
  EXPECT_EQ(counter->GetCount(), kPages);
  counter.reset();
  good.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}
#endif

#ifdef VPBC_TEST_PEER
// A peer that pipelines 200,000 requests and does not take its replies (or
// takes one byte of them every 50 ms) holds no worker: its replies wait in
// its queue and, past 1 MiB of them, its requests wait unread (logged once). A good client
// on the server's two workers is served while the peer stalls, and a new
// connection's hello is answered; the peer's link is closed once, with one
// entry, when its queue has not drained within the write bound. The server
// runs with a bound of 5 s, far from the good client's few calls.
TEST(ConnectionLimitsTest, APeerThatTakesNoRepliesHoldsNoWorkerAndIsClosedOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> pace;  // the peer's EVERY_MS, if it reads at all
  };
  const Case cases[] = {{"never reads", {}}, {"reads a byte every 50 ms", {"50"}}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto server = StartServer("shared", {"WIREX_SERVER_THREADS=2", "WIREX_CONNECT_TIMEOUT_MS=5000"});
    ASSERT_TRUE(server->Published()) << server->Child().Stderr();
    auto good = IServer::Connect();
    ASSERT_NE(good, nullptr);
    auto counter = good->get();
    ASSERT_NE(counter, nullptr);

    vpbc_test::ChildOptions options;
    options.argv = {PeerProgram(), "noread", "200000"};
    options.argv.insert(options.argv.end(), row.pace.begin(), row.pace.end());
    options.env = vpbc_test::SocketEnvironment(RuntimeFolder());
    vpbc_test::ChildProcess peer(options);
    ASSERT_EQ(peer.ReadLine(kHungAfter).value_or(""), "stalled") << peer.Stderr();

    EXPECT_EQ(counter->GetCount(), kPages);
    auto fresh = IServer::Connect();
    ASSERT_NE(fresh, nullptr) << "a new connection's hello was not answered";
    auto freshCounter = fresh->get();
    ASSERT_NE(freshCounter, nullptr);
    EXPECT_EQ(freshCounter->GetCount(), kPages);
    // All of it while the peer's link was still open.
    ASSERT_TRUE(peer.WriteLine("status"));
    EXPECT_EQ(peer.ReadLine(kHungAfter).value_or(""), "open");

    EXPECT_TRUE(Eventually([&] {
      return peer.WriteLine("status") && peer.ReadLine(kHungAfter).value_or("") == "closed";
    })) << server->Child().Stderr();
    const std::string log = server->Child().Stderr();
    EXPECT_EQ(Occurrences(log, "did not take a reply within 5000 ms and 1 ms per KiB of it"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "bytes of its replies wait for it to take them, past the 1048576 held for it"), 1u)
        << log;
    EXPECT_EQ(counter->GetCount(), kPages);
    freshCounter.reset();
    fresh.reset();
    counter.reset();
    good.reset();
    EXPECT_TRUE(server->Quit());
  }
}
#endif

#if !defined(_WIN32) && defined(VPBC_TEST_PEER)
// A peer whose requests come one at a time and back to back (so a worker may
// keep its connection: four workers let two keep; the peer speaks on a bare
// Unix socket) and which reads none of
// its 3,000 replies until all are sent: the socket holds a few hundred, the
// others wait for room, and every one arrives once the peer reads. A good
// client is served meanwhile.
TEST(ConnectionLimitsTest, RepliesOfAConnectionCalledBackToBackThatWaitForRoomAllArrive) {
  auto server = StartServer("shared", {"WIREX_SERVER_THREADS=4"});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  vpbc_test::ChildOptions options;
  options.argv = {PeerProgram(), "lonely", "3000"};
  options.env = vpbc_test::SocketEnvironment(RuntimeFolder());
  vpbc_test::ChildProcess peer(options);
  ASSERT_EQ(peer.ReadLine(kHungAfter).value_or(""), "sent 3000") << peer.Stderr();
  auto good = IServer::Connect();
  ASSERT_NE(good, nullptr);
  auto counter = good->get();
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->GetCount(), kPages);
  EXPECT_EQ(peer.ReadLine(kHungAfter).value_or(""), "answered 3000") << server->Child().Stderr();
  const auto status = peer.Wait(kHungAfter);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded()) << status->ToString() << " " << peer.Stderr();
  counter.reset();
  good.reset();
  EXPECT_TRUE(server->BecomesIdle()) << server->Stats();
  EXPECT_TRUE(server->Quit());
}
#endif

#ifdef VPBC_TEST_PEER
// At a full server the client connection quiet longest among those holding
// only the service makes room for each new one, with one entry each: a peer
// opening 20 connections against a limit of 6 gets all of them, the quiet
// client that came first is closed (its next get is empty), a client holding
// a counter is never closed, and a new client gets in and is served.
TEST(ConnectionLimitsTest, AtAFullServerTheQuietestClientMakesRoomAndAHolderOfACounterStays) {
  constexpr int kLimit = 6;
  auto server = StartServer("shared", {"WIREX_MAX_CONNECTIONS=" + std::to_string(kLimit)});
  ASSERT_TRUE(server->Published()) << server->Child().Stderr();
  auto holder = IServer::Connect();
  ASSERT_NE(holder, nullptr);
  auto counter = holder->get();
  ASSERT_NE(counter, nullptr);
  auto quiet = IServer::Connect();
  ASSERT_NE(quiet, nullptr);

  vpbc_test::ChildOptions options;
  options.argv = {VPBC_TEST_PEER, "idle", "20"};
  options.env = vpbc_test::SocketEnvironment(RuntimeFolder());
  vpbc_test::ChildProcess peer(options);
  ASSERT_EQ(peer.ReadLine(kHungAfter).value_or(""), "idle 20 refused 0") << peer.Stderr();

  EXPECT_EQ(counter->GetCount(), kPages);
  EXPECT_EQ(quiet->get(), nullptr) << "the quietest client was kept";
  auto fresh = IServer::Connect();
  ASSERT_NE(fresh, nullptr);
  auto freshCounter = fresh->get();
  ASSERT_NE(freshCounter, nullptr);
  EXPECT_EQ(freshCounter->GetCount(), kPages);
  // The holder and the new client, and the four of the peer's that came last.
  ASSERT_TRUE(peer.WriteLine("status"));
  EXPECT_EQ(peer.ReadLine(kHungAfter).value_or(""), "open 4");
  // One entry per client closed: the quiet one, 15 of the peer's, then one
  // more for the new client; past the few a second that the server writes
  // about its peers, the rest are counted in a summary of their code, which
  // the server's tick brings out.
  std::string log;
  std::size_t written = 0;
  long counted = 0;
  const auto allAccounted = [&] {
    log = server->Child().Stderr();
    written = Occurrences(log, "it was the client connection quiet longest");
    counted = 0;
    const std::string summary = " more entries of code 3016 were left out";
    for (std::size_t at = log.find(summary); at != std::string::npos; at = log.find(summary, at + 1)) {
      const std::size_t begin = log.rfind(": ", at) + 2;
      counted += std::stol(log.substr(begin, at - begin));
    }
    return written + static_cast<std::size_t>(counted) == 17u;
  };
  EXPECT_TRUE(Eventually(allAccounted)) << written << " written, " << counted << " counted\n" << log;
  EXPECT_EQ(Occurrences(log, "the server is full"), 0u) << log;
  EXPECT_EQ(counter->GetCount(), kPages);
  freshCounter.reset();
  fresh.reset();
  quiet.reset();
  counter.reset();
  holder.reset();
  peer.CloseStdin();
  EXPECT_TRUE(peer.Wait(kHungAfter).has_value());
  EXPECT_TRUE(server->Quit());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (vpbc_reliability::IsRole(argc, argv)) return vpbc_reliability::RunRole(argc, argv);
  RuntimeFolder() = vpbc_test::MakeTemporaryFolder("vpbc-limits");
  ::setenv("WIREX_RUNTIME_DIR", RuntimeFolder().c_str(), 1);
  ::setenv("WIREX_MAX_CALLS", std::to_string(kMaxCalls).c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  vpbc_test::RemoveFolder(RuntimeFolder());
  return status;
}
