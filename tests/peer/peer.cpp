// vpbc_test_peer: the other process of the end-to-end tests.
//
//   vpbc_test_peer server [--pages N]  publish; commands on stdin:
//                                      "stats" -> "stubs=S serverConnections=C counters=K"
//                                      "quit" (or end of input) -> withdraw, exit 0
//   vpbc_test_peer hold                connect, get, read; print "holding N"; then
//                                      "call" on stdin -> get and read again, "count N";
//                                      keeps every reference until end of input or death
//   vpbc_test_peer churn T N           T threads, N times each: get, read, drop (now and
//                                      then on a new connection); "churn ok calls=X"
//   vpbc_test_peer stall N BYTES       open N bare links to the service, greet on
//                                      each, announce a request of the frame
//                                      limit (4 MiB) and send BYTES of it; then
//                                      "stalled N"; "status" on stdin -> "open
//                                      K" (links the server has not closed);
//                                      end of input closes them all
//   vpbc_test_peer trickle PATH N REQUESTS
//                                      open N bare links to the service at
//                                      PATH, greet on each, send REQUESTS
//                                      requests to its registered object, then
//                                      take the replies 4 KiB per link every
//                                      10 ms, never faster; "trickling N" once
//                                      sent; "status" on stdin -> "open K";
//                                      end of input closes them all
//   vpbc_test_peer raw KIND [--after-hello] [SEED]
//                                      send KIND ("garbage", "oversized", "truncated")
//                                      on a bare socket to the service, first (with
//                                      --after-hello) a proper hello; "sent", then
//                                      "closed by server" once the server hangs up
//   vpbc_test_peer listen PATH         an impostor: a bare socket bound at PATH that
//                                      takes every connection and never answers;
//                                      prints "listening", then for "report" on stdin
//                                      "connections=C bytes=B" (what clients sent);
//                                      ends with its input
//   vpbc_test_peer forge KIND          a fake server on a bare socket in the runtime
//                                      folder: acknowledges one client's hello, then
//                                      answers its handshake with KIND ("huge-version":
//                                      a version text claiming 0x7fffffff bytes,
//                                      "short": two bytes, "failed": a failure); prints
//                                      "listening", then "answered" once the client
//                                      hung up
//   vpbc_test_peer fake silent-after-hello | refuse REASON
//                                      a hostile server on the service's socket:
//                                      acknowledge each hello, then never answer;
//                                      or write one refusal frame with REASON and
//                                      close at once, before reading anything.
//                                      "publishing PATH" once it listens; serves
//                                      until "quit" or end of input
//   vpbc_test_peer liveview older|escapes
//                                      a server that acknowledges each hello, then
//                                      closes at a frame kind past 9 (older), or
//                                      answers the live view with a hostile user
//                                      text (escapes); "publishing PATH"
//   vpbc_test_peer shortreply          publishes a server whose counters answer
//                                      GetCount with a 3-byte reply (8 belong
//                                      there); otherwise as "server" ("stats",
//                                      "quit"); runs on every platform
//   vpbc_test_peer handshake KIND      a hostile server: acknowledges each hello,
//                                      answers each request with KIND (silent,
//                                      short, failed, escapes); "publishing PATH"
//   vpbc_test_peer silent N            N silent sockets SILENT0.. in the runtime
//                                      folder; "listening N"; "report" on stdin ->
//                                      "most at once M" (connections open at once);
//                                      ends with its input
//   vpbc_test_peer faults N            N connections, each a protocol fault
//                                      (a request where the hello belongs);
//                                      "faulting", then "faulted N closed K"
//   vpbc_test_peer swarm LINKS         open LINKS bare links to the service, greet on
//                                      each, then on every link write small requests
//                                      (the handshake of object 0) as fast as it takes
//                                      them and read their answers on another thread;
//                                      "swarming LINKS" once all are greeted; "status"
//                                      on stdin -> "answered N" (all links so far);
//                                      end of input closes them; exit 2 if the server
//                                      closed one first (POSIX only)
//   vpbc_test_peer noread N [EVERY_MS] a peer that does not take its replies: one
//                                      bare link, greeted, then N requests (18
//                                      bytes each) pipelined as fast as the link
//                                      takes them, its replies never read (or one
//                                      byte of them every EVERY_MS); "stalled"
//                                      once the server stops taking its requests,
//                                      "sent N" once all are written; "status"
//                                      on stdin -> "open" or "closed" (the server
//                                      closed the link); end of input ends it
//                                      (POSIX only)
//   vpbc_test_peer lonely N            one bare link, greeted, then N requests (the
//                                      handshake of object 0), each written once
//                                      the server has taken the one before (the
//                                      link's send queue empty), so that each of
//                                      its reads finds one; none of the replies is
//                                      read meanwhile: "sent N"; then they are
//                                      read: "answered N", or "lost after M" if
//                                      the link ended first (POSIX only)
//   vpbc_test_peer idle N              N connections of the library, each only
//                                      connected (the server's object, no
//                                      counter), then quiet: "idle K refused R";
//                                      "status" on stdin -> "open K" (those whose
//                                      get still answers, the counter dropped at
//                                      once); end of input drops them
//   vpbc_test_peer lanes               lane frames by hand on bare sockets: gives a
//                                      greeted first data connection a lane key,
//                                      then joins under it (wrong key, from another
//                                      process, wrong modules, right, past the
//                                      limit), breaks the lane protocol, and closes
//                                      a first and a lane; one "WHAT: OUTCOME"
//                                      line each, then "lanes done" (POSIX only)
//   vpbc_test_peer oldclient           a client of the first protocol (no features
//                                      block) by hand: hello, handshake, get,
//                                      GetCount, a lane key; a line for each
//                                      answer, then "oldclient done"; any platform
//   vpbc_test_peer oldserver [--pages N] [--hold-first]
//                                      a server of the first protocol, before
//                                      lanes, by hand: today's acknowledgement,
//                                      requests served one after another, a lane
//                                      frame closes its data connection;
//                                      --hold-first: the first request after
//                                      the handshake waits for the next;
//                                      "publishing PATH"; "stats" -> "connections=C
//                                      lane-frames=L hello-entries=E"; "quit";
//                                      any platform
//
// Exit status: 0 success, 1 no server / cannot publish, 2 the server went away,
// 3 a churn call failed, 4 the server kept a raw connection open (forge: the
// client kept it open, or spoke out of turn), 64 usage.
// The raw, flood, stall, listen, forge, lanes, silent, swarm and lonely modes speak on
// a bare Unix socket: POSIX only. The fake and trickle modes speak on a bare
// pipe end of the runtime's transport on Windows; handshake, faults and
// noread on a named pipe there.

#ifdef _WIN32
#include "wire/WindowsApi.h"
#else
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BillingCounterServer.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/LiveView.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "brix/corekit/wirex/StubBase.h"
#include "core/Connection.h"
#include "host/ServiceHost.h"
#include "transport/LocalTransport.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "transport/LocalTransport.h"
#ifdef _WIN32
#include "TransportEndpoint.h"
#include "transport/windows/PipeDataConnection.h"
#endif

namespace {

namespace vpbc = brix::iface::vexoprinterbillingcounter;
using brix::iface::vexo::ICounterServer;

constexpr const char* kProgram = "vpbc_test_peer";

int Usage(const std::string& problem) {
  std::cerr << kProgram << ": " << problem << "\n"
            << "usage: " << kProgram
            << " server [--pages N] | hold | churn THREADS TIMES | stall N BYTES | raw KIND [--after-hello] [SEED]"
            << " | listen PATH | forge KIND | fake silent-after-hello | fake refuse REASON | shortreply"
            << " | handshake KIND | silent N | faults N | noread N [EVERY_MS] | idle N | swarm LINKS | stuck"
            << " | oldclient | oldserver [--pages N] [--hold-first]\n";
  return 64;
}

std::string StatsLine() {
  brix::corekit::wirex::RuntimeStats stats = brix::corekit::wirex::GetRuntimeStats();
  return "stubs=" + std::to_string(stats.stubs) + " serverConnections=" + std::to_string(stats.serverConnections) +
         " counters=" + std::to_string(vpbc_demo::BillingCounter::LiveCount());
}

int Serve(int argc, char** argv) {
  std::int64_t pages = vpbc_demo::kDefaultPages;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--pages" && i + 1 < argc) {
      if (!vpbc_demo::ParseInteger(argv[++i], 0, std::numeric_limits<std::int64_t>::max(), pages))
        return Usage("--pages wants a whole number");
    } else {
      return Usage("unknown server argument '" + arg + "'");
    }
  }
  try {
    vpbc_demo::BillingCounterServer::Publish(pages);
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": cannot publish " << vpbc_demo::kServiceName << ": " << e.what() << std::endl;
    return 1;
  }
  std::cout << kProgram << ": publishing " << vpbc_demo::kServiceName << " in " << vpbc_demo::RuntimeFolder()
            << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "stats") {
      std::cout << StatsLine() << std::endl;
    } else if (command == "quit") {
      break;
    } else {
      std::cout << "unknown command '" << command << "'" << std::endl;
    }
  }
  vpbc_demo::BillingCounterServer::Withdraw();
  std::cout << kProgram << ": withdrawn" << std::endl;
  return 0;
}

int Hold() {
  std::shared_ptr<vpbc::IServer> server;
  try {
    server = vpbc::IServer::Connect();
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": no server: " << e.what() << std::endl;
    return 1;
  }
  if (!server) {
    std::cerr << kProgram << ": no server: the connection was lost during the handshake" << std::endl;
    return 1;
  }
  // Every counter obtained is kept, so the server has something to release
  // when this process dies.
  std::vector<std::shared_ptr<ICounterServer>> held;
  try {
    held.push_back(server->get());
    if (!held.back()) {
      std::cerr << kProgram << ": get returned no counter" << std::endl;
      return 2;
    }
    std::cout << "holding " << held.back()->GetCount() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << std::endl;
    return 2;
  }
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command != "call") {
      std::cout << "unknown command '" << command << "'" << std::endl;
      continue;
    }
    try {
      std::shared_ptr<ICounterServer> counter = server->get();
      if (!counter) {
        std::cout << "call failed: get returned no counter" << std::endl;
        continue;
      }
      std::cout << "count " << counter->GetCount() << std::endl;
      held.push_back(std::move(counter));
    } catch (const std::exception& e) {
      std::cout << "call failed: " << e.what() << std::endl;
    }
  }
  return 0;
}

// Records the first failure of any churn thread; the others stop at their
// next call.
class FirstFailure {
 public:
  void Set(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_.exchange(true)) what_ = what;
  }
  bool Failed() const { return failed_.load(); }
  std::string What() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return what_;
  }

 private:
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::string what_;
};

int Churn(int argc, char** argv) {
  std::int64_t threads = 0;
  std::int64_t times = 0;
  if (argc != 4 || !vpbc_demo::ParseInteger(argv[2], 1, 256, threads) ||
      !vpbc_demo::ParseInteger(argv[3], 1, 1000000, times))
    return Usage("churn wants THREADS (1..256) and TIMES (1..1000000)");

  std::shared_ptr<vpbc::IServer> shared;
  std::int64_t expected = 0;
  try {
    shared = vpbc::IServer::Connect();
    if (!shared) throw std::runtime_error("the connection was lost during the handshake");
    std::shared_ptr<ICounterServer> counter = shared->get();
    if (!counter) throw std::runtime_error("get returned no counter");
    expected = counter->GetCount();
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": churn cannot start: " << e.what() << std::endl;
    return 3;
  }

  FirstFailure failure;
  std::atomic<std::int64_t> calls{0};
  std::vector<std::thread> workers;
  for (std::int64_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Starts on the connection all threads share; now and then moves to a
      // connection of its own, dropping its hold on the previous one.
      std::shared_ptr<vpbc::IServer> server = shared;
      for (std::int64_t i = 0; i < times && !failure.Failed(); ++i) {
        try {
          if ((i + t) % 25 == 24) {
            server = vpbc::IServer::Connect();
            if (!server) throw std::runtime_error("reconnect: the connection was lost during the handshake");
          }
          std::shared_ptr<ICounterServer> counter = server->get();
          if (!counter) throw std::runtime_error("get returned no counter");
          std::int64_t value = counter->GetCount();
          if (value != expected)
            throw std::runtime_error("the counter read " + std::to_string(value) + ", not " +
                                     std::to_string(expected));
          counter.reset();
          ++calls;
        } catch (const std::exception& e) {
          failure.Set("thread " + std::to_string(t) + " call " + std::to_string(i) + ": " + e.what());
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  shared.reset();
  if (failure.Failed()) {
    std::cerr << kProgram << ": churn failed: " << failure.What() << std::endl;
    return 3;
  }
  std::cout << "churn ok calls=" << calls.load() << std::endl;
  return 0;
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A frame header as the runtime reads it: length of (kind + call id + body),
// kind, call id.
std::vector<std::uint8_t> FrameHeader(std::uint32_t length, std::uint8_t kind, std::uint32_t callId) {
  std::vector<std::uint8_t> out;
  PutU32(out, length);
  out.push_back(kind);
  PutU32(out, callId);
  return out;
}

#ifdef _WIN32
// On Windows a bare link is a pipe end of the runtime's transport, opened or
// accepted without its protocol: the bytes are this program's.
using Link = vpbc_test::TransportEndpoint::Link;

bool SendAll(const Link& link, const std::vector<std::uint8_t>& bytes, std::size_t& sent) {
  sent = link->WriteAll(bytes.data(), bytes.size()) ? bytes.size() : 0;
  return sent == bytes.size();
}

bool ReadAll(const Link& link, std::uint8_t* data, std::size_t size) { return link->ReadExact(data, size); }

// Reads and drops what comes until the peer leaves, then closes.
void DrainAndClose(const Link& link) {
  std::uint8_t buffer[512];
  std::size_t n = 0;
  while (link->ReadSome(buffer, sizeof buffer, n, nullptr) == brix::corekit::wirex::LocalDataConnection::ReadOutcome::kRead) {
  }
  link->Shutdown();
}
void Close(const Link& link) { link->Shutdown(); }
#else
bool SendAll(int fd, const std::vector<std::uint8_t>& bytes, std::size_t& sent) {
  sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = recv(fd, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void DrainAndClose(int fd) {
  char buffer[512];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  close(fd);
}
void Close(int fd) { close(fd); }
#endif

// The modules a client of this service names in its hello.
const char* const kModules[] = {"vexoprinterbillingcounter", "vexo", "unitlink"};

// The hello a client of this service sends first (its module list), and the
// server's answer, read and dropped. False when the server does not answer.
template <typename L>
bool Greet(const L& fd) {
  constexpr std::uint8_t kHello = 1;
  std::vector<std::uint8_t> body;
  PutU32(body, 3);
  for (const char* module : kModules) {
    PutU32(body, static_cast<std::uint32_t>(std::strlen(module)));
    body.insert(body.end(), module, module + std::strlen(module));
  }
  std::vector<std::uint8_t> frame = FrameHeader(static_cast<std::uint32_t>(5 + body.size()), kHello, 0);
  frame.insert(frame.end(), body.begin(), body.end());
  std::size_t sent = 0;
  if (!SendAll(fd, frame, sent)) return false;
  std::uint8_t header[9];
  if (!ReadAll(fd, header, sizeof header)) return false;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(header[i]) << (8 * i);
  if (length < 5 || length > 65536) return false;
  std::vector<std::uint8_t> answer(length - 5);
  return ReadAll(fd, answer.data(), answer.size());
}

#ifndef _WIN32
int Listen(int argc, char** argv) {
  if (argc != 3) return Usage("listen wants PATH");
  const std::string path = argv[2];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return Usage("listen: socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listening < 0 || bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listening, 16) != 0) {
    std::cerr << kProgram << ": cannot listen at " << path << ": " << std::strerror(errno) << std::endl;
    return 1;
  }
  std::cout << "listening" << std::endl;
  std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}, {listening, POLLIN, 0}};
  std::size_t connections = 0;
  std::size_t bytes = 0;
  // Takes every connection waiting and reads whatever has arrived, without
  // waiting: a report counts all that clients did before it was asked for.
  const auto catchUp = [&] {
    for (int fd; (fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
      ++connections;
      fds.push_back({fd, POLLIN, 0});
    }
    for (std::size_t i = 2; i < fds.size();) {
      char buffer[4096];
      const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        bytes += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        ++i;
      } else {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  };
  std::string line;
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    catchUp();
    if (fds[0].revents != 0) {
      char buffer[256];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
        if (line.compare(0, end, "report") == 0) {
          std::cout << "connections=" << connections << " bytes=" << bytes << std::endl;
        }
      }
    }
  }
  return 0;
}

// Reads one frame: false when the peer ends first or sends more than a
// hello may hold.
bool ReadFrame(int fd, std::uint8_t& kind, std::uint32_t& callId) {
  std::uint8_t header[9];
  if (!ReadAll(fd, header, sizeof header)) return false;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(header[i]) << (8 * i);
  kind = header[4];
  callId = 0;
  for (int i = 0; i < 4; ++i) callId |= static_cast<std::uint32_t>(header[5 + i]) << (8 * i);
  if (length < 5 || length > 65536) return false;
  std::vector<std::uint8_t> body(length - 5);
  return ReadAll(fd, body.data(), body.size());
}

int Forge(int argc, char** argv) {
  if (argc != 3) return Usage("forge wants KIND");
  const std::string kind = argv[2];
  constexpr std::uint8_t kHelloAck = 2;
  constexpr std::uint8_t kReply = 4;
  constexpr std::uint8_t kFailed = 6;
  std::uint8_t answerKind = kReply;
  std::vector<std::uint8_t> answer;
  if (kind == "huge-version") {
    PutU32(answer, 0);
    PutU32(answer, 0x7fffffffu);
    answer.insert(answer.end(), {'1', '8', '.', '0', '.', '0'});
  } else if (kind == "short") {
    answer = {0, 0};
  } else if (kind == "failed") {
    answerKind = kFailed;
    const std::string text = "no handshake today";
    answer.assign(text.begin(), text.end());
  } else {
    return Usage("forge KIND is one of huge-version, short, failed");
  }

  const std::string path = vpbc_demo::RuntimeFolder() + "/" + vpbc_demo::kServiceName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return Usage("forge: socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());  // what an earlier run left
  const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0 || bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listening, 4) != 0) {
    std::cerr << kProgram << ": cannot listen at " << path << ": " << std::strerror(errno) << std::endl;
    return 1;
  }
  std::cout << "listening" << std::endl;
  const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return 1;
  std::uint8_t frameKind = 0;
  std::uint32_t callId = 0;
  const std::string checksum = "00000000000000000000000000000000";
  std::vector<std::uint8_t> ack = FrameHeader(static_cast<std::uint32_t>(5 + checksum.size()), kHelloAck, 0);
  ack.insert(ack.end(), checksum.begin(), checksum.end());
  std::size_t sent = 0;
  if (!ReadFrame(fd, frameKind, callId) || frameKind != 1 || !SendAll(fd, ack, sent)) return 4;
  if (!ReadFrame(fd, frameKind, callId) || frameKind != 3) return 4;
  std::vector<std::uint8_t> reply = FrameHeader(static_cast<std::uint32_t>(5 + answer.size()), answerKind, callId);
  reply.insert(reply.end(), answer.begin(), answer.end());
  if (!SendAll(fd, reply, sent)) return 4;
  // The client must hang up: it has nothing more to say to this server.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return 4;
  std::uint8_t byte = 0;
  if (recv(fd, &byte, 1, 0) != 0) return 4;
  close(fd);
  close(listening);
  unlink(path.c_str());
  std::cout << "answered" << std::endl;
  return 0;
}

// The service's socket in the runtime folder; false (said on stderr) when
// its path does not fit.
bool ServiceAddress(std::string& path, sockaddr_un& address) {
  path = vpbc_demo::RuntimeFolder() + "/" + vpbc_demo::kServiceName;
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    std::cerr << kProgram << ": socket path too long: " << path << std::endl;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A bare Unix socket to the service, or -1.
int Dial() {
  std::string path = vpbc_demo::RuntimeFolder() + "/" + vpbc_demo::kServiceName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// True while the server keeps `fd` open (nothing to read, or only data).
bool StillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return true;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
}

int Stall(int argc, char** argv) {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  if (argc != 4 || !vpbc_demo::ParseInteger(argv[2], 1, 10000, count) ||
      !vpbc_demo::ParseInteger(argv[3], 0, (std::int64_t{4} << 20) - 1, bytes))
    return Usage("stall wants N (1..10000) and BYTES (below 4 MiB)");
  constexpr std::uint8_t kRequest = 3;
  std::vector<std::uint8_t> frame = FrameHeader(static_cast<std::uint32_t>(5 + (std::size_t{4} << 20)), kRequest, 1);
  frame.resize(frame.size() + static_cast<std::size_t>(bytes), 0x5A);
  std::vector<int> links;
  for (std::int64_t i = 0; i < count; ++i) {
    const int fd = Dial();
    if (fd < 0 || !Greet(fd)) {
      std::cerr << kProgram << ": link " << i << " was not served" << std::endl;
      if (fd >= 0) close(fd);
      break;
    }
    std::size_t sent = 0;
    // A server past its budget closes links; the send then fails, as it may.
    SendAll(fd, frame, sent);
    links.push_back(fd);
  }
  std::cout << "stalled " << links.size() << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command != "status") continue;
    std::size_t open = 0;
    for (int fd : links) open += StillOpen(fd) ? 1 : 0;
    std::cout << "open " << open << std::endl;
  }
  for (int fd : links) close(fd);
  return 0;
}

// A reader that keeps each link alive by taking a little of its replies now
// and then: a server that bounds each piece of a write, not the whole write,
// never gives up on it.
int Trickle(int argc, char** argv) {
  std::int64_t count = 0;
  std::int64_t requests = 0;
  if (argc != 5 || !vpbc_demo::ParseInteger(argv[3], 1, 64, count) ||
      !vpbc_demo::ParseInteger(argv[4], 1, 1000, requests))
    return Usage("trickle wants PATH, N (1..64) and REQUESTS (1..1000)");
  const std::string path = argv[2];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return Usage("trickle: socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  constexpr std::uint8_t kRequest = 3;
  std::vector<std::uint8_t> frames;
  for (std::int64_t i = 0; i < requests; ++i) {
    std::vector<std::uint8_t> frame = FrameHeader(5 + 4, kRequest, static_cast<std::uint32_t>(10 + i));
    PutU32(frame, 0);  // the registered object
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  // Every link greeted before any asks: once the replies fill the workers,
  // a hello may wait past its bound.
  std::vector<pollfd> links;
  for (std::int64_t i = 0; i < count; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || !Greet(fd)) {
      std::cerr << kProgram << ": link " << i << " was not served" << std::endl;
      if (fd >= 0) close(fd);
      return 1;
    }
    links.push_back({fd, 0, 0});
  }
  for (const pollfd& link : links) {
    std::size_t sent = 0;
    if (!SendAll(link.fd, frames, sent)) {
      std::cerr << kProgram << ": the requests could not be sent" << std::endl;
      return 1;
    }
  }
  std::cout << "trickling " << links.size() << std::endl;
  std::string line;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 10);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buffer[256];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
        if (line.compare(0, end, "status") != 0) continue;
        std::size_t open = 0;
        for (const pollfd& link : links) open += link.fd >= 0 ? 1 : 0;
        std::cout << "open " << open << std::endl;
      }
    }
    // A link the server closed reads its end; it is not read again.
    for (pollfd& link : links) {
      if (link.fd < 0) continue;
      std::uint8_t piece[4096];
      const ssize_t n = recv(link.fd, piece, sizeof piece, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close(link.fd);
        link.fd = -1;
      }
    }
  }
  for (const pollfd& link : links) {
    if (link.fd >= 0) close(link.fd);
  }
  return 0;
}

int Raw(int argc, char** argv) {
  if (argc < 3) return Usage("raw wants KIND [--after-hello] [SEED]");
  std::string kind = argv[2];
  bool afterHello = false;
  std::int64_t seed = 20240611;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--after-hello") {
      afterHello = true;
    } else if (!vpbc_demo::ParseInteger(argv[i], 0, std::numeric_limits<std::uint32_t>::max(), seed)) {
      return Usage("raw SEED wants a whole number");
    }
  }

  // Before the hello the server expects a hello; after it, requests.
  constexpr std::uint8_t kHello = 1;
  constexpr std::uint8_t kRequest = 3;
  const std::uint8_t frameKind = afterHello ? kRequest : kHello;
  std::vector<std::uint8_t> bytes;
  if (kind == "garbage") {
    std::mt19937 random(static_cast<std::uint32_t>(seed));
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<std::uint8_t>(byte(random)));
  } else if (kind == "oversized") {
    bytes = FrameHeader(0xFFFFFFF0u, frameKind, 1);
  } else if (kind == "truncated") {
    bytes = FrameHeader(100, frameKind, 1);
    bytes.resize(bytes.size() + 10, 0x5A);
  } else {
    return Usage("raw KIND is one of garbage, oversized, truncated");
  }

  std::string path;
  sockaddr_un address{};
  if (!ServiceAddress(path, address)) return 1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::cerr << kProgram << ": no server at " << path << ": " << std::strerror(errno) << std::endl;
    if (fd >= 0) close(fd);
    return 1;
  }

  if (afterHello && !Greet(fd)) {
    std::cerr << kProgram << ": the server did not answer the hello" << std::endl;
    close(fd);
    return 1;
  }
  // The server may hang up before everything is sent (that is what it should
  // do with a bad header); what matters is that it hangs up.
  std::size_t sent = 0;
  SendAll(fd, bytes, sent);
  std::cout << "sent " << sent << " of " << bytes.size() << " bytes" << std::endl;
  shutdown(fd, SHUT_WR);

  // Waits for the server's end of the connection to close: end of input or
  // a reset. Anything the server says first is read and dropped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool closed = false;
  while (!closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[512];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    closed = n <= 0;
  }
  close(fd);
  if (!closed) {
    std::cerr << kProgram << ": the server kept the connection open" << std::endl;
    return 4;
  }
  std::cout << "closed by server" << std::endl;
  return 0;
}

// vpbc_test_peer flood N: greets on a bare link, then writes N small
// requests (the handshake of object 0, 18 bytes each) as fast as the link
// takes them, reading and counting the answers on another thread. Prints
// "flooding" once greeted, "sent K" after every 50000, "flooded N" once all
// are written and "answered N" once all are answered; then holds the link
// until its input ends. "lost after K answers" (then exit 2 once the input
// ends) when the server closes the link first. POSIX only, like raw.
int Flood(int argc, char** argv) {
  std::int64_t count = 0;
  if (argc != 3 || !vpbc_demo::ParseInteger(argv[2], 1, std::int64_t{1} << 40, count))
    return Usage("flood wants N (1 or more)");
  const int fd = Dial();
  if (fd < 0 || !Greet(fd)) {
    std::cerr << kProgram << ": no server answered" << std::endl;
    if (fd >= 0) close(fd);
    return 1;
  }
  std::cout << "flooding" << std::endl;
  std::mutex outMutex;  // guards the output and the two flags
  bool flooded = false;
  bool answeredSaid = false;
  std::atomic<bool> leaving{false};
  std::atomic<bool> lost{false};
  std::int64_t answered = 0;  // the reader's
  const auto sayAnswered = [&] {
    if (flooded && !answeredSaid && answered >= count) {
      answeredSaid = true;
      std::cout << "answered " << answered << std::endl;
    }
  };
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = recv(fd, buffer.data() + have, buffer.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      std::int64_t frames = 0;
      while (have - at >= 4) {
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(buffer[at + i]) << (8 * i);
        if (have - at < 4 + std::size_t{length}) break;
        at += 4 + std::size_t{length};
        ++frames;
      }
      // The answers are small: an unfinished one fits the buffer.
      std::memmove(buffer.data(), buffer.data() + at, have - at);
      have -= at;
      std::lock_guard<std::mutex> lock(outMutex);
      answered += frames;
      sayAnswered();
    }
    if (leaving.load()) return;
    std::lock_guard<std::mutex> lock(outMutex);
    lost = true;
    std::cout << "lost after " << answered << " answers" << std::endl;
  });
  // One batch, its call ids 1 to 1000, written again and again: the server
  // answers each request under its id, whatever came before.
  constexpr std::uint8_t kRequest = 3;
  constexpr std::int64_t kBatch = 1000;
  std::vector<std::uint8_t> batch;
  for (std::uint32_t i = 1; i <= kBatch; ++i) {
    std::vector<std::uint8_t> frame = FrameHeader(5 + 9, kRequest, i);
    frame.resize(frame.size() + 9, 0);
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  constexpr std::size_t kFrameBytes = 9 + 9;
  bool sentAll = true;
  for (std::int64_t done = 0; done < count && sentAll;) {
    const std::int64_t take = count - done < kBatch ? count - done : kBatch;
    std::size_t sent = 0;
    sentAll = take == kBatch ? SendAll(fd, batch, sent)
                             : SendAll(fd, std::vector<std::uint8_t>(batch.begin(), batch.begin() + take * kFrameBytes),
                                       sent);
    const std::int64_t before = done;
    done += take;
    if (sentAll && done / 50000 != before / 50000) {
      std::lock_guard<std::mutex> lock(outMutex);
      std::cout << "sent " << done << std::endl;
    }
  }
  if (sentAll) {
    std::lock_guard<std::mutex> lock(outMutex);
    flooded = true;
    std::cout << "flooded " << count << std::endl;
    sayAnswered();
  }
  // A failed send means the server closed the link: the reader sees it too.
  if (sentAll) {
    std::string command;
    while (!lost.load() && std::getline(std::cin, command)) {
    }
    leaving = true;
    shutdown(fd, SHUT_RDWR);
  }
  reader.join();
  close(fd);
  return !sentAll || lost.load() ? 2 : 0;
}

// vpbc_test_peer swarm LINKS: many peers that pipeline at once, each link
// kept full by its writer and emptied by its reader, so that the server
// always has their requests waiting.
int Swarm(int argc, char** argv) {
  std::int64_t count = 0;
  if (argc != 3 || !vpbc_demo::ParseInteger(argv[2], 1, 256, count)) return Usage("swarm wants LINKS (1..256)");
  std::vector<int> links;
  for (std::int64_t i = 0; i < count; ++i) {
    const int fd = Dial();
    if (fd < 0 || !Greet(fd)) {
      std::cerr << kProgram << ": link " << i << " was not served" << std::endl;
      if (fd >= 0) close(fd);
      for (int open : links) close(open);
      return 1;
    }
    links.push_back(fd);
  }
  constexpr std::uint8_t kRequest = 3;
  std::vector<std::uint8_t> batch;
  for (std::uint32_t i = 1; i <= 1000; ++i) {
    std::vector<std::uint8_t> frame = FrameHeader(5 + 9, kRequest, i);
    frame.resize(frame.size() + 9, 0);
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  std::atomic<std::int64_t> answered{0};
  std::atomic<bool> leaving{false};
  std::atomic<bool> lost{false};
  std::vector<std::thread> threads;
  for (const int fd : links) {
    threads.emplace_back([&, fd] {
      std::size_t sent = 0;
      while (!leaving.load() && SendAll(fd, batch, sent)) {
      }
      if (!leaving.load()) lost = true;
    });
    threads.emplace_back([&, fd] {
      std::vector<std::uint8_t> buffer(64 * 1024);
      std::size_t have = 0;
      for (;;) {
        const ssize_t n = recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        std::size_t at = 0;
        std::int64_t frames = 0;
        while (have - at >= 4) {
          std::uint32_t length = 0;
          for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(buffer[at + i]) << (8 * i);
          if (have - at < 4 + std::size_t{length}) break;
          at += 4 + std::size_t{length};
          ++frames;
        }
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
        answered += frames;
      }
      if (!leaving.load()) lost = true;
    });
  }
  std::cout << "swarming " << links.size() << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "status") std::cout << "answered " << answered.load() << std::endl;
  }
  leaving = true;
  for (const int fd : links) shutdown(fd, SHUT_RDWR);
  for (auto& thread : threads) thread.join();
  for (const int fd : links) close(fd);
  return lost.load() ? 2 : 0;
}

#endif

// One connection of the fake server. Silent: reads the hello, acknowledges
// it, then reads and drops whatever comes until the client leaves. Refusing:
// writes the refusal and closes without reading a byte.
template <typename L>
void ServeFake(L fd, bool refuse, const std::string& reason) {
  constexpr std::uint8_t kHelloAck = 2;
  constexpr std::uint8_t kRefused = 7;
  if (refuse) {
    std::vector<std::uint8_t> frame = FrameHeader(static_cast<std::uint32_t>(5 + reason.size()), kRefused, 0);
    frame.insert(frame.end(), reason.begin(), reason.end());
    std::size_t sent = 0;
    SendAll(fd, frame, sent);
    Close(fd);
    return;
  }
  std::uint8_t header[9];
  std::uint32_t length = 0;
  if (ReadAll(fd, header, sizeof header)) {
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(header[i]) << (8 * i);
  }
  std::vector<std::uint8_t> hello(length >= 5 && length <= 65536 ? length - 5 : 0);
  if (length >= 5 && length <= 65536 && ReadAll(fd, hello.data(), hello.size())) {
    const std::string checksum(32, '0');
    std::vector<std::uint8_t> ack = FrameHeader(static_cast<std::uint32_t>(5 + checksum.size()), kHelloAck, 0);
    ack.insert(ack.end(), checksum.begin(), checksum.end());
    std::size_t sent = 0;
    SendAll(fd, ack, sent);
    DrainAndClose(fd);
    return;
  }
  Close(fd);
}

int Fake(int argc, char** argv) {
  const std::string kind = argc >= 3 ? argv[2] : "";
  const bool refuse = kind == "refuse";
  if (!(kind == "silent-after-hello" && argc == 3) && !(refuse && argc == 4))
    return Usage("fake wants silent-after-hello, or refuse REASON");
  const std::string reason = refuse ? argv[3] : "";

#ifdef _WIN32
  // The pipe of the service, published by the runtime's listener (one
  // instance per peer, private to this user); its protocol is this mode's.
  const std::string path = vpbc_test::TransportEndpoint::Of(vpbc_demo::kServiceName, vpbc_demo::RuntimeFolder());
  std::unique_ptr<vpbc_test::TransportEndpoint> endpoint;
  try {
    endpoint = std::make_unique<vpbc_test::TransportEndpoint>(
        path, [refuse, reason](Link link) { std::thread(ServeFake<Link>, std::move(link), refuse, reason).detach(); });
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": cannot listen at " << path << ": " << e.what() << std::endl;
    return 1;
  }
#else
  std::string path;
  sockaddr_un address{};
  if (!ServiceAddress(path, address)) return 1;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 16) != 0) {
    std::cerr << kProgram << ": cannot listen at " << path << ": " << std::strerror(errno) << std::endl;
    return 1;
  }
  std::thread([listener, refuse, reason] {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::thread(ServeFake<int>, fd, refuse, reason).detach();
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;
      }
    }
  }).detach();
#endif
  std::cout << kProgram << ": publishing " << path << std::endl;
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
  }
#ifndef _WIN32
  unlink(path.c_str());
#endif
  // Ends the process with its connections still open: the detached threads
  // are not waited for.
  std::cout << kProgram << ": withdrawn" << std::endl;
  std::_Exit(0);
}

#ifdef _WIN32
// The trickle mode on pipes. A pipe has no poll: a thread of its own takes
// each link's replies (what has arrived, 4 KiB at most) every 10 ms, never
// faster, while this one reads the commands.
int Trickle(int argc, char** argv) {
  std::int64_t count = 0;
  std::int64_t requests = 0;
  if (argc != 5 || !vpbc_demo::ParseInteger(argv[3], 1, 64, count) ||
      !vpbc_demo::ParseInteger(argv[4], 1, 1000, requests))
    return Usage("trickle wants PATH, N (1..64) and REQUESTS (1..1000)");
  const std::string path = argv[2];
  constexpr std::uint8_t kRequest = 3;
  std::vector<std::uint8_t> frames;
  for (std::int64_t i = 0; i < requests; ++i) {
    std::vector<std::uint8_t> frame = FrameHeader(5 + 4, kRequest, static_cast<std::uint32_t>(10 + i));
    PutU32(frame, 0);  // the registered object
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  // Every link greeted before any asks, as on POSIX.
  std::vector<Link> links;
  for (std::int64_t i = 0; i < count; ++i) {
    Link link;
    try {
      link = vpbc_test::TransportEndpoint::Connect(path);
    } catch (const std::exception& e) {
      std::cerr << kProgram << ": link " << i << " was not served: " << e.what() << std::endl;
      return 1;
    }
    if (!Greet(link)) {
      std::cerr << kProgram << ": link " << i << " was not greeted" << std::endl;
      return 1;
    }
    links.push_back(std::move(link));
  }
  for (const Link& link : links) {
    std::size_t sent = 0;
    if (!SendAll(link, frames, sent)) {
      std::cerr << kProgram << ": the requests could not be sent" << std::endl;
      return 1;
    }
  }
  std::cout << "trickling " << links.size() << std::endl;
  std::mutex mutex;  // guards open
  std::vector<bool> open(links.size(), true);
  std::atomic<bool> leaving{false};
  std::thread reader([&] {
    while (!leaving.load()) {
      for (std::size_t i = 0; i < links.size(); ++i) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (!open[i]) continue;
        }
        // A link the server closed reads its end; it is not read again.
        auto* pipe = dynamic_cast<brix::corekit::wirex::PipeDataConnection*>(links[i].get());
        std::size_t ready = 0;
        bool alive = pipe != nullptr && pipe->Available(ready);
        if (alive && ready > 0) {
          std::uint8_t piece[4096];
          std::size_t n = 0;
          alive = links[i]->ReadSome(piece, ready < sizeof piece ? ready : sizeof piece, n, nullptr) ==
                  brix::corekit::wirex::LocalDataConnection::ReadOutcome::kRead;
        }
        if (!alive) {
          std::lock_guard<std::mutex> lock(mutex);
          open[i] = false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command != "status") continue;
    std::size_t still = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (bool o : open) still += o ? 1 : 0;
    }
    std::cout << "open " << still << std::endl;
  }
  leaving = true;
  reader.join();
  for (const Link& link : links) link->Shutdown();
  return 0;
}
#endif

#ifndef _WIN32
// The lanes mode: a peer that speaks the lane frames by hand, on bare
// sockets, as a confused or hostile client would. Every wait is bounded, so
// a server that never answers (or never closes) gives a line that says so
// instead of a hang.
namespace lanes_mode {

constexpr int kLaneWaitMs = 10000;
constexpr std::uint8_t kLaneKeyKind = 8;
constexpr std::uint8_t kJoinKind = 9;
constexpr std::size_t kKeyBytes = 16;

// Reads exactly `size` bytes before `deadline`. "" when done, else what
// stopped it: "closed" (end of stream or a reset) or "timeout".
std::string ReadBefore(int fd, std::uint8_t* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "timeout";
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return "closed";
    if (ready == 0) return "timeout";
    const ssize_t n = recv(fd, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "closed";
    done += static_cast<std::size_t>(n);
  }
  return "";
}

// The server's next frame on `fd`, said in a few words: "ack", "reply",
// "failed TEXT", "refused TEXT", "kind N"; or "closed" / "timeout" when no
// whole frame comes before `deadline` (by default the bound from now).
std::string Answer(int fd, std::chrono::steady_clock::time_point deadline) {
  std::uint8_t header[9];
  std::string stopped = ReadBefore(fd, header, sizeof header, deadline);
  if (!stopped.empty()) return stopped;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(header[i]) << (8 * i);
  if (length < 5 || length > 65536) return "a frame of length " + std::to_string(length);
  std::vector<std::uint8_t> body(length - 5);
  stopped = ReadBefore(fd, body.data(), body.size(), deadline);
  if (!stopped.empty()) return "a cut frame, then " + stopped;
  const std::string text(body.begin(), body.end());
  switch (header[4]) {
    case 2: return "ack";
    case 4: return body.empty() ? "reply" : "reply of " + std::to_string(body.size()) + " bytes";
    case 6: return "failed " + text;
    case 7: return "refused " + text;
    default: return "kind " + std::to_string(header[4]);
  }
}

std::string Answer(int fd) {
  return Answer(fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(kLaneWaitMs));
}

// True once the server ends its side of `fd`; false when it stays open (or
// says more) until `deadline`.
bool Ends(int fd, std::chrono::steady_clock::time_point deadline) { return Answer(fd, deadline) == "closed"; }
bool Ends(int fd) { return Answer(fd) == "closed"; }

bool SendFrame(int fd, std::uint8_t kind, std::uint32_t callId, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> frame = FrameHeader(static_cast<std::uint32_t>(5 + body.size()), kind, callId);
  frame.insert(frame.end(), body.begin(), body.end());
  std::size_t sent = 0;
  return SendAll(fd, frame, sent);
}

// A join's body: the key, then a hello's body naming `modules`.
std::vector<std::uint8_t> JoinBody(const std::string& key, const std::vector<std::string>& modules) {
  std::vector<std::uint8_t> body(key.begin(), key.end());
  PutU32(body, static_cast<std::uint32_t>(modules.size()));
  for (const std::string& module : modules) {
    PutU32(body, static_cast<std::uint32_t>(module.size()));
    body.insert(body.end(), module.begin(), module.end());
  }
  return body;
}

// Sends `body` as a join on the fresh socket `fd` and says how the server
// took it; a refusal must be followed by the server's close.
std::string SendJoin(int fd, const std::vector<std::uint8_t>& body) {
  if (!SendFrame(fd, kJoinKind, 1, body)) return "cannot send";
  std::string answer = Answer(fd);
  if (answer.rfind("refused ", 0) == 0 && !Ends(fd)) answer += " (kept open)";
  return answer;
}

// A first data connection of the service, greeted; -1 when there is none.
int Greeted() {
  const int fd = Dial();
  if (fd >= 0 && !Greet(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives the key on `fd`: the server's answer.
std::string GiveKey(int fd, const std::string& key, std::uint32_t callId) {
  if (!SendFrame(fd, kLaneKeyKind, callId, std::vector<std::uint8_t>(key.begin(), key.end()))) return "cannot send";
  return Answer(fd);
}

}  // namespace lanes_mode

int Lanes() {
  using namespace lanes_mode;
  std::string path;
  sockaddr_un address{};
  if (!ServiceAddress(path, address)) return 1;
  std::random_device random;
  const auto newKey = [&] {
    std::string key;
    while (key.size() < kKeyBytes) key.push_back(static_cast<char>(random() & 0xFF));
    return key;
  };
  const std::vector<std::string> modules(std::begin(kModules), std::end(kModules));
  const auto say = [](const std::string& what, const std::string& outcome) {
    std::cout << what << ": " << outcome << std::endl;
  };
  std::vector<int> open;
  const auto keep = [&](int fd) {
    open.push_back(fd);
    return fd;
  };

  const int first = Greeted();
  if (first < 0) {
    std::cerr << kProgram << ": no server greets at " << path << std::endl;
    return 1;
  }
  keep(first);
  const std::string key = newKey();
  say("lane-key", GiveKey(first, key, 1));
  say("join wrong-key", SendJoin(keep(Dial()), JoinBody(newKey(), modules)));

  // The right key and modules from another process of the same user: a
  // socket connected by a child that ends at once, so the kernel names the
  // child as its peer, then spoken on here.
  {
    const int fd = keep(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const pid_t child = fork();
    if (child == 0) _exit(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : 1);
    int status = 1;
    const bool connected = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                           WEXITSTATUS(status) == 0;
    say("join other-process", connected ? SendJoin(fd, JoinBody(key, modules)) : "the child could not connect");
  }
  say("join wrong-modules",
      SendJoin(keep(Dial()), JoinBody(key, std::vector<std::string>(modules.begin(), modules.end() - 1))));

  const int lane = keep(Dial());
  say("join right", SendJoin(lane, JoinBody(key, modules)));
  // The handshake request (object 0, module 0, method 0) on the lane: it
  // serves the end of the first.
  std::vector<std::uint8_t> handshake;
  PutU32(handshake, 0);
  handshake.push_back(0);
  PutU32(handshake, 0);
  const bool asked = SendFrame(lane, 3, 7, handshake);
  const std::string served = asked ? Answer(lane) : "cannot send";
  say("lane call", served.rfind("reply", 0) == 0 ? "reply" : served);

  // The group takes the first and 31 lanes (as many as a client opens by
  // default); the next join is refused.
  std::vector<int> lanes = {lane};
  int acked = 0;
  for (int i = 0; i < 30; ++i) {
    const int fd = keep(Dial());
    if (SendJoin(fd, JoinBody(key, modules)) == "ack") ++acked;
    lanes.push_back(fd);
  }
  say("joins to the limit", std::to_string(acked) + " ack");
  say("join past the limit", SendJoin(keep(Dial()), JoinBody(key, modules)));

  // Another connection may not take a key in use.
  const int other = keep(Greeted());
  say("key taken", other < 0 ? "no greeting" : GiveKey(other, key, 1));

  // Protocol faults, each on a greeted connection of its own: the server
  // closes it.
  {
    const int fd = keep(Greeted());
    std::string outcome = GiveKey(fd, newKey(), 1);
    if (outcome == "reply") outcome = GiveKey(fd, newKey(), 2);
    say("second-key", outcome);
  }
  say("short key", GiveKey(keep(Greeted()), newKey().substr(0, kKeyBytes - 1), 1));
  {
    const int fd = keep(Dial());
    say("join malformed", SendFrame(fd, kJoinKind, 1, {1, 2, 3, 4, 5}) ? Answer(fd) : "cannot send");
  }

  // The first data connection closes: every lane of its group goes with it
  // (all within one bound).
  shutdown(first, SHUT_RDWR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLaneWaitMs);
  int ended = 0;
  for (int fd : lanes) ended += Ends(fd, deadline) ? 1 : 0;
  say("lanes after first closed", std::to_string(ended) + " of " + std::to_string(lanes.size()) + " ended");
  {
    const std::string outcome = SendJoin(keep(Dial()), JoinBody(key, modules));
    say("join after closed", outcome == "ack" ? outcome : "not joined");
  }

  // And the other way round: a lane that breaks the protocol closes the
  // first too.
  {
    const int head = keep(Greeted());
    const std::string again = newKey();
    const std::string given = GiveKey(head, again, 1);
    const int joined = keep(Dial());
    const std::string join = SendJoin(joined, JoinBody(again, modules));
    if (given != "reply" || join != "ack") {
      say("key on a lane", "no lane: " + given + ", " + join);
    } else {
      say("key on a lane", GiveKey(joined, newKey(), 2));
      say("first after lane closed", Ends(head) ? "ended" : "open");
    }
  }
  for (int fd : open) {
    if (fd >= 0) close(fd);
  }
  std::cout << "lanes done" << std::endl;
  return 0;
}

#endif

// ---- shortreply: a server that answers GetCount with too few bytes ----
// A real server on the runtime whose counter stub is its own: made by a
// sibling broker of this program in the registration's aggregate, so the
// handshake, get and every release are the library's and only the count's
// reply is malformed.
namespace shortreply {

namespace wirex = brix::corekit::wirex;

class Counter final : public ICounterServer {
 public:
  std::int64_t GetCount() override { return 42; }
};

class ShortCountStub final : public wirex::StubBase {
 public:
  ShortCountStub(void* object, int objectId, std::shared_ptr<wirex::ConnectionHandler> connection,
                 std::shared_ptr<ICounterServer> implementation)
      : StubBase(object, objectId, std::move(connection), kBinding), implementation_(std::move(implementation)) {}

 private:
  static std::shared_ptr<wirex::ByteStream> GetCount(StubBase&, std::shared_ptr<wirex::ByteStream> request,
                                                     std::shared_ptr<wirex::ConnectionHandler> connection) {
    connection->Free(std::move(request));
    const std::uint8_t three[3] = {1, 2, 3};
    auto reply = connection->Allocate(3);
    reply->Write(three, 3);
    return reply;
  }

  static constexpr Method kMethods[] = {{2, &ShortCountStub::GetCount}};
  static constexpr Binding kBinding = {"vpbc_test_peer::ShortCountStub", "VEXO", 11600, "CounterServer", kMethods, 1};
  // The published object lives as long as its stub: the runtime keys the
  // stub by the object's address.
  std::shared_ptr<ICounterServer> implementation_;
};

class Broker final : public brix::iface::vexo::InterfaceBroker {
 public:
  std::shared_ptr<wirex::IStub> makeCounterServerStub(void* object, int objectId,
                                                      std::shared_ptr<wirex::ConnectionHandler> connection,
                                                      std::shared_ptr<brix::iface::vexo::InterfaceBrokers>,
                                                      std::shared_ptr<ICounterServer> implementation) override {
    return std::make_shared<ShortCountStub>(object, objectId, std::move(connection), std::move(implementation));
  }
};

class Server final : public vpbc::IServer {
 public:
  std::shared_ptr<ICounterServer> get() override { return counter_; }
  static void Publish() {
    auto brokers = vpbc::MakeInterfaceBrokers();
    brokers->vexoBroker = std::make_unique<Broker>();
    RegisterServerUsingBrokers(std::make_shared<Server>(), std::move(brokers));
  }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::shared_ptr<ICounterServer> counter_ = std::make_shared<Counter>();
};

int Run(int argc) {
  if (argc != 2) return Usage("shortreply takes no arguments");
  try {
    Server::Publish();
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": cannot publish " << vpbc_demo::kServiceName << ": " << e.what() << std::endl;
    return 1;
  }
  std::cout << kProgram << ": publishing " << vpbc_demo::kServiceName << " (GetCount answered short) in "
            << vpbc_demo::RuntimeFolder() << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "stats") {
      std::cout << StatsLine() << std::endl;
    } else if (command == "quit") {
      break;
    } else {
      std::cout << "unknown command '" << command << "'" << std::endl;
    }
  }
  Server::Withdraw();
  std::cout << kProgram << ": withdrawn" << std::endl;
  return 0;
}

}  // namespace shortreply
// ---- end of shortreply ----
// The isolation modes: hostile peers of a server (faults) and hostile
// servers of a tool (handshake, silent).
namespace isolation_mode {

constexpr std::uint8_t kHelloKind = 1;
constexpr std::uint8_t kHelloAckKind = 2;
constexpr std::uint8_t kRequestKind = 3;
constexpr std::uint8_t kReplyKind = 4;
constexpr std::uint8_t kFailedKind = 6;

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

// A frame of `kind` under `callId` around `body`.
std::vector<std::uint8_t> Frame(std::uint8_t kind, std::uint32_t callId, const std::uint8_t* body, std::size_t size) {
  std::vector<std::uint8_t> frame;
  Put32(frame, static_cast<std::uint32_t>(5 + size));
  frame.push_back(kind);
  Put32(frame, callId);
  frame.insert(frame.end(), body, body + size);
  return frame;
}

// `unit` again and again, cut to `size` bytes.
std::string Repeated(const std::string& unit, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// One client's byte stream: a connected Unix socket, or a named pipe's
// instance on Windows.
#ifdef _WIN32
using PeerLink = HANDLE;

bool ReadExact(PeerLink link, std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    DWORD n = 0;
    if (!::ReadFile(link, data + done, static_cast<DWORD>(size - done), &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

bool WriteExact(PeerLink link, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD n = 0;
    if (!::WriteFile(link, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) return false;
    done += n;
  }
  return true;
}

void CloseLink(PeerLink link) {
  ::DisconnectNamedPipe(link);
  ::CloseHandle(link);
}
#else
using PeerLink = int;

bool ReadExact(PeerLink link, std::uint8_t* data, std::size_t size) { return ReadAll(link, data, size); }

bool WriteExact(PeerLink link, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  return SendAll(link, bytes, sent);
}

void CloseLink(PeerLink link) { close(link); }
#endif

// One connection of the handshake server: each hello acknowledged, each
// request answered with `answer` (its kind, then its body; never, when it
// is empty), until the client leaves.
void ServeHandshake(PeerLink link, const std::vector<std::uint8_t>& answer) {
  for (;;) {
    std::uint8_t header[9];
    if (!ReadExact(link, header, sizeof header)) break;
    const std::uint32_t length = Get32(header);
    const std::uint32_t callId = Get32(header + 5);
    if (length < 5 || length > 65536) break;
    std::vector<std::uint8_t> body(length - 5);
    if (!ReadExact(link, body.data(), body.size())) break;
    std::vector<std::uint8_t> frame;
    if (header[4] == kHelloKind) {
      const std::string checksum(32, '0');
      frame = Frame(kHelloAckKind, callId, reinterpret_cast<const std::uint8_t*>(checksum.data()), checksum.size());
    } else if (header[4] == kRequestKind && !answer.empty()) {
      frame = Frame(answer[0], callId, answer.data() + 1, answer.size() - 1);
    } else {
      continue;
    }
    if (!WriteExact(link, frame)) break;
  }
  CloseLink(link);
}

}  // namespace isolation_mode

// handshake KIND: a server on the service's socket that acknowledges every
// hello and answers every request (the handshake first) with KIND: "silent"
// never; "short" a reply of two bytes; "failed" a failure of nearly 4 MiB
// laden with terminal escapes; "escapes" a well-formed reply whose version
// text is 400,000 terminal escape sequences (4 MB). "publishing PATH" once
// it listens; serves until "quit" or end of input.
int HandshakeServer(int argc, char** argv) {
  using namespace isolation_mode;
  if (argc != 3) return Usage("handshake wants KIND");
  const std::string kind = argv[2];
  // The answer's kind, then its body.
  std::vector<std::uint8_t> answer;
  if (kind == "short") {
    answer = {kReplyKind, 0, 0};
  } else if (kind == "failed") {
    const std::string text = Repeated("\x1b[2J\x1b]0;failed\x07", (std::size_t{4} << 20) - 64);
    answer.push_back(kFailedKind);
    answer.insert(answer.end(), text.begin(), text.end());
  } else if (kind == "escapes") {
    const std::string version = Repeated("\x1b[31mX\x1b[0m", 4000000);
    answer.push_back(kReplyKind);
    Put32(answer, 0);  // the registered object
    Put32(answer, static_cast<std::uint32_t>(version.size()));
    answer.insert(answer.end(), version.begin(), version.end());
  } else if (kind != "silent") {
    return Usage("handshake KIND is one of silent, short, failed, escapes");
  }
#ifdef _WIN32
  const std::string path = brix::corekit::wirex::LocalTransport::Endpoint(vpbc_demo::kServiceName, std::string());
  std::wstring name(path.size(), L'\0');
  name.resize(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                                             name.data(), static_cast<int>(name.size()))));
  const auto instance = [name] {
    return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  };
  // The first instance before "publishing": a client told so finds it.
  const HANDLE first = instance();
  if (first == INVALID_HANDLE_VALUE) {
    std::cerr << kProgram << ": cannot make the pipe " << path << ": error " << ::GetLastError() << std::endl;
    return 1;
  }
  std::thread([first, instance, answer] {
    for (HANDLE next = first; next != INVALID_HANDLE_VALUE; next = instance()) {
      if (::ConnectNamedPipe(next, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
        std::thread(ServeHandshake, next, answer).detach();
      } else {
        ::CloseHandle(next);
      }
    }
  }).detach();
#else
  std::string path;
  sockaddr_un address{};
  if (!ServiceAddress(path, address)) return 1;
  unlink(path.c_str());  // what an earlier run left
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 16) != 0) {
    std::cerr << kProgram << ": cannot listen at " << path << ": " << std::strerror(errno) << std::endl;
    return 1;
  }
  std::thread([listener, answer] {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::thread(ServeHandshake, fd, answer).detach();
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;
      }
    }
  }).detach();
#endif
  std::cout << kProgram << ": publishing " << path << std::endl;
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
  }
#ifndef _WIN32
  unlink(path.c_str());
#endif
  // The detached threads are not waited for.
  std::_Exit(0);
}

#ifndef _WIN32
// silent N: N sockets SILENT0 .. SILENT<N-1> in the runtime folder that
// take every connection and never answer. "listening N" once they listen;
// "report" on stdin -> "most at once M": the most connections open at the
// same time across them. Removes them at the end of its input.
int Silent(int argc, char** argv) {
  std::int64_t count = 0;
  if (argc != 3 || !vpbc_demo::ParseInteger(argv[2], 1, 64, count)) return Usage("silent wants N (1..64)");
  std::vector<std::string> paths;
  std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}};
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string path = vpbc_demo::RuntimeFolder() + "/SILENT" + std::to_string(i);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return Usage("silent: socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
      std::cerr << kProgram << ": cannot listen at " << path << ": " << std::strerror(errno) << std::endl;
      return 1;
    }
    paths.push_back(path);
    fds.push_back({fd, POLLIN, 0});
  }
  const std::size_t listeners = fds.size();
  std::size_t most = 0;
  std::cout << "listening " << paths.size() << std::endl;
  std::string line;
  for (bool reading = true; reading;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (std::size_t i = 1; i < listeners; ++i) {
      for (int fd; (fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        fds.push_back({fd, POLLIN, 0});
      }
    }
    // What clients send is read and dropped; a client that leaves is closed.
    for (std::size_t i = listeners; i < fds.size();) {
      char buffer[4096];
      const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        if (n <= 0) ++i;
        continue;
      }
      close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
    }
    most = std::max(most, fds.size() - listeners);
    if (fds[0].revents != 0) {
      char buffer[256];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) reading = false;
      if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
        if (line.compare(0, end, "report") == 0) std::cout << "most at once " << most << std::endl;
      }
    }
  }
  for (const std::string& path : paths) unlink(path.c_str());
  return 0;
}

#endif

namespace isolation_mode {

// A new link to the service's endpoint; `valid` says whether it was made.
#ifdef _WIN32
PeerLink DialService(bool& valid, DWORD flags = 0) {
  const std::string path = brix::corekit::wirex::LocalTransport::Endpoint(vpbc_demo::kServiceName, std::string());
  std::wstring name(path.size(), L'\0');
  name.resize(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                                             name.data(), static_cast<int>(name.size()))));
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // Every instance may be taken for a moment; the server makes another.
  for (int attempt = 0; attempt < 100 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (pipe == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeW(name.c_str(), 1000)))
      break;
  }
  valid = pipe != INVALID_HANDLE_VALUE;
  return pipe;
}

// True once the server closes `link` (after whatever it still sends).
bool ClosedByServer(PeerLink link) {
  std::uint8_t byte = 0;
  while (ReadExact(link, &byte, 1)) {
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

void CloseClientLink(PeerLink link) { ::CloseHandle(link); }
#else
PeerLink DialService(bool& valid) {
  const int fd = Dial();
  valid = fd >= 0;
  // A server that keeps the link gives up this peer's wait, not a hang.
  timeval bound{20, 0};
  if (valid) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

bool ClosedByServer(PeerLink link) {
  char byte = 0;
  ssize_t n = 0;
  while ((n = recv(link, &byte, 1, 0)) > 0 || (n < 0 && errno == EINTR)) {
  }
  return n == 0 || errno == ECONNRESET;
}

void CloseClientLink(PeerLink link) { close(link); }
#endif

}  // namespace isolation_mode

// faults N: N connections to the service one after another, each
// committing one protocol fault (a request where the hello belongs) and
// waiting for the server to close it. "faulting" once the first is closed,
// "faulted N closed K" at the end (K: those the server closed; on POSIX
// within 20 s each).
int Faults(int argc, char** argv) {
  using namespace isolation_mode;
  std::int64_t count = 0;
  if (argc != 3 || !vpbc_demo::ParseInteger(argv[2], 1, 100000, count)) return Usage("faults wants N (1..100000)");
  const std::uint8_t call[9] = {};
  const std::vector<std::uint8_t> request = Frame(kRequestKind, 1, call, sizeof call);
  std::int64_t closed = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    bool valid = false;
    const PeerLink link = DialService(valid);
    if (!valid) {
      std::cerr << kProgram << ": connection " << i << " was not taken" << std::endl;
      break;
    }
    // A server that closes first fails the write; the close is what counts.
    WriteExact(link, request);
    if (ClosedByServer(link)) ++closed;
    CloseClientLink(link);
    if (i == 0) std::cout << "faulting" << std::endl;
  }
  std::cout << "faulted " << count << " closed " << closed << std::endl;
  return closed == count ? 0 : 4;
}


// ---- Peers against the server's write path and its connection limit: one
// that never takes its replies, and quiet clients that fill the server.

#ifndef _WIN32
int Lonely(int argc, char** argv) {
  std::int64_t count = 0;
  if (argc != 3 || !vpbc_demo::ParseInteger(argv[2], 1, 1000000, count)) return Usage("lonely wants N (1..1000000)");
  const int fd = Dial();
  if (fd < 0 || !Greet(fd)) {
    std::cerr << kProgram << ": no server answered" << std::endl;
    if (fd >= 0) close(fd);
    return 1;
  }
  constexpr std::uint8_t kRequest = 3;
  for (std::int64_t i = 1; i <= count; ++i) {
    std::vector<std::uint8_t> frame = FrameHeader(5 + 9, kRequest, static_cast<std::uint32_t>(i));
    frame.resize(frame.size() + 9, 0);
    std::size_t sent = 0;
    if (!SendAll(fd, frame, sent)) {
      std::cout << "lost after 0" << std::endl;
      close(fd);
      return 2;
    }
    // Taken by the server (its read frees what the link holds) before the
    // next is written.
    for (;;) {
      int queued = 0;
      if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
      usleep(20);
    }
  }
  std::cout << "sent " << count << std::endl;
  for (std::int64_t i = 0; i < count; ++i) {
    std::uint8_t kind = 0;
    std::uint32_t callId = 0;
    if (!ReadFrame(fd, kind, callId)) {
      std::cout << "lost after " << i << std::endl;
      close(fd);
      return 2;
    }
  }
  std::cout << "answered " << count << std::endl;
  close(fd);
  return 0;
}

int NoRead(int argc, char** argv) {
  std::int64_t count = 0;
  std::int64_t everyMs = 0;
  if ((argc != 3 && argc != 4) || !vpbc_demo::ParseInteger(argv[2], 1, std::int64_t{1} << 32, count) ||
      (argc == 4 && !vpbc_demo::ParseInteger(argv[3], 1, 60000, everyMs)))
    return Usage("noread wants N (1 or more) and perhaps EVERY_MS (1..60000)");
  const int fd = Dial();
  if (fd < 0 || !Greet(fd)) {
    std::cerr << kProgram << ": no server answered" << std::endl;
    if (fd >= 0) close(fd);
    return 1;
  }
  std::mutex outMutex;  // guards the output
  const auto say = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(outMutex);
    std::cout << line << std::endl;
  };
  std::atomic<bool> leaving{false};
  // Writes without blocking, so that it can say when the server stops
  // taking the requests and still leave when told to.
  std::thread sender([&] {
    constexpr std::uint8_t kRequest = 3;
    std::vector<std::uint8_t> batch;
    for (std::uint32_t i = 1; i <= 1000; ++i) {
      std::vector<std::uint8_t> frame = FrameHeader(5 + 9, kRequest, i);
      frame.resize(frame.size() + 9, 0);
      batch.insert(batch.end(), frame.begin(), frame.end());
    }
    constexpr std::size_t kFrameBytes = 18;
    const std::uint64_t total = static_cast<std::uint64_t>(count) * kFrameBytes;
    std::uint64_t sent = 0;
    bool stalled = false;
    while (sent < total && !leaving.load()) {
      const std::size_t at = static_cast<std::size_t>(sent % batch.size());
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size() - at, total - sent));
      const ssize_t n = send(fd, batch.data() + at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!stalled) {
          stalled = true;
          say("stalled");
        }
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return;  // the server closed the link
    }
    if (sent == total) say("sent " + std::to_string(count));
  });
  std::string line;
  auto nextByte = std::chrono::steady_clock::now();
  for (;;) {
    int waitMs = -1;
    if (everyMs > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(nextByte - std::chrono::steady_clock::now());
      waitMs = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, waitMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buffer[256];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
        if (line.compare(0, end, "status") != 0) continue;
        // The server's close shows as the end of its sending side, however
        // much of its replies is still unread here.
        pollfd link{fd, POLLRDHUP, 0};
        const bool closed = poll(&link, 1, 0) > 0 && (link.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        say(closed ? "closed" : "open");
      }
    }
    if (everyMs > 0 && std::chrono::steady_clock::now() >= nextByte) {
      std::uint8_t byte = 0;
      (void)recv(fd, &byte, 1, MSG_DONTWAIT);
      nextByte += std::chrono::milliseconds(everyMs);
    }
  }
  leaving = true;
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  return 0;
}
#else
// The same peer on a named pipe, opened for overlapped I/O so that its
// writes can tell a server that stops reading and still leave when told
// to. The server's close shows as the failure of the write it left pending,
// or of a look at the pipe.
int NoRead(int argc, char** argv) {
  using namespace isolation_mode;
  std::int64_t count = 0;
  std::int64_t everyMs = 0;
  if ((argc != 3 && argc != 4) || !vpbc_demo::ParseInteger(argv[2], 1, std::int64_t{1} << 32, count) ||
      (argc == 4 && !vpbc_demo::ParseInteger(argv[3], 1, 60000, everyMs)))
    return Usage("noread wants N (1 or more) and perhaps EVERY_MS (1..60000)");
  bool valid = false;
  const HANDLE pipe = isolation_mode::DialService(valid, FILE_FLAG_OVERLAPPED);
  if (!valid) {
    std::cerr << kProgram << ": no server answered" << std::endl;
    return 1;
  }
  // One overlapped operation, waited for until it is done or `leaving`.
  std::atomic<bool> leaving{false};
  std::atomic<bool> closed{false};
  const auto transfer = [&](bool write, std::uint8_t* data, DWORD size, const std::function<void()>& slow) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = write ? ::WriteFile(pipe, data, size, nullptr, &overlapped)
                    : ::ReadFile(pipe, data, size, nullptr, &overlapped);
    DWORD moved = 0;
    if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
      bool told = false;
      while (::WaitForSingleObject(overlapped.hEvent, 100) == WAIT_TIMEOUT) {
        if (!told && slow) slow();
        told = true;
        if (leaving.load()) ::CancelIoEx(pipe, &overlapped);
      }
      ok = ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
    } else if (ok) {
      ok = ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
    }
    const DWORD error = ::GetLastError();
    ::CloseHandle(overlapped.hEvent);
    if (!ok && (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED))
      closed = true;
    return ok ? moved : DWORD{0};
  };
  // The hello, and its answer read and dropped.
  {
    const char* const modules[] = {"vexoprinterbillingcounter", "vexo", "unitlink"};
    std::vector<std::uint8_t> body;
    Put32(body, 3);
    for (const char* module : modules) {
      Put32(body, static_cast<std::uint32_t>(std::strlen(module)));
      body.insert(body.end(), module, module + std::strlen(module));
    }
    std::vector<std::uint8_t> hello = Frame(kHelloKind, 0, body.data(), body.size());
    std::uint8_t header[9];
    std::size_t got = 0;
    bool greeted = transfer(true, hello.data(), static_cast<DWORD>(hello.size()), nullptr) == hello.size();
    while (greeted && got < sizeof header) {
      const DWORD n = transfer(false, header + got, static_cast<DWORD>(sizeof header - got), nullptr);
      greeted = n != 0;
      got += n;
    }
    const std::uint32_t length = Get32(header);
    std::vector<std::uint8_t> answer(length >= 5 ? length - 5 : 0);
    for (got = 0; greeted && got < answer.size();) {
      const DWORD n = transfer(false, answer.data() + got, static_cast<DWORD>(answer.size() - got), nullptr);
      greeted = n != 0;
      got += n;
    }
    if (!greeted || length < 5 || length > 65536) {
      std::cerr << kProgram << ": no server answered" << std::endl;
      ::CloseHandle(pipe);
      return 1;
    }
  }
  std::mutex outMutex;  // guards the output
  const auto say = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(outMutex);
    std::cout << line << std::endl;
  };
  std::thread sender([&] {
    // The handshake request (object 0, module 0, method 0), again and again.
    const std::uint8_t call[9] = {};
    std::vector<std::uint8_t> batch;
    for (std::uint32_t i = 1; i <= 1000; ++i) {
      const std::vector<std::uint8_t> frame = Frame(kRequestKind, i, call, sizeof call);
      batch.insert(batch.end(), frame.begin(), frame.end());
    }
    constexpr std::size_t kFrameBytes = 18;
    const std::uint64_t total = static_cast<std::uint64_t>(count) * kFrameBytes;
    std::uint64_t sent = 0;
    bool stalled = false;
    while (sent < total && !leaving.load() && !closed.load()) {
      const std::size_t at = static_cast<std::size_t>(sent % batch.size());
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size() - at, total - sent));
      const DWORD n = transfer(true, batch.data() + at, static_cast<DWORD>(size), [&] {
        if (!stalled) say("stalled");
        stalled = true;
      });
      if (n == 0) return;  // the server closed the link, or this peer leaves
      sent += n;
    }
    if (sent == total) say("sent " + std::to_string(count));
  });
  std::thread pacer([&] {
    if (everyMs == 0) return;
    while (!leaving.load() && !closed.load()) {
      std::uint8_t byte = 0;
      transfer(false, &byte, 1, nullptr);
      for (std::int64_t waited = 0; waited < everyMs && !leaving.load(); waited += 10) ::Sleep(10);
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "status") continue;
    DWORD available = 0;
    if (!closed.load() && !::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) closed = true;
    say(closed.load() ? "closed" : "open");
  }
  leaving = true;
  ::CancelIoEx(pipe, nullptr);
  sender.join();
  pacer.join();
  ::CloseHandle(pipe);
  return 0;
}
#endif

int Idle(int argc, char** argv) {
  std::int64_t count = 0;
  if (argc != 3 || !vpbc_demo::ParseInteger(argv[2], 1, 100000, count)) return Usage("idle wants N (1..100000)");
  std::vector<std::shared_ptr<vpbc::IServer>> held;
  std::int64_t refused = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    try {
      auto server = vpbc::IServer::Connect();
      if (server) {
        held.push_back(std::move(server));
      } else {
        ++refused;
      }
    } catch (const std::exception&) {
      ++refused;
    }
  }
  std::cout << "idle " << held.size() << " refused " << refused << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command != "status") {
      std::cout << "unknown command '" << command << "'" << std::endl;
      continue;
    }
    std::size_t open = 0;
    for (const auto& server : held) {
      try {
        open += server->get() ? 1 : 0;
      } catch (const std::exception&) {
      }
    }
    std::cout << "open " << open << std::endl;
  }
  return 0;
}
// ---- end of the write path's and the connection limit's peers.

// ---- stuck: a server whose calls stop being answered on demand ----
//   vpbc_test_peer stuck               publishes a server (handshake, get,
//                                      GetCount, releases as the library
//                                      does); commands on stdin:
//                                      "stall" -> "stalled": from now on get
//                                      and GetCount wait, unanswered;
//                                      "waiting" -> "waiting N" (calls held);
//                                      "release" -> "released": the held
//                                      calls and later ones are answered;
//                                      "stats" as for "server";
//                                      "quit" (or end of input) releases,
//                                      withdraws and exits 0. Runs on every
//                                      platform (where a stopped process
//                                      cannot be had).
namespace stuck {

// Holds the implementation's calls while stalled. A held call waits on its
// worker thread, so the server's runtime goes on reading, answering the
// hello of a lane, and closing a connection that its client gives up.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return !stalled_; });
    --waiting_;
  }
  void Stall(bool stalled) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stalled_ = stalled;
    }
    changed_.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  int waiting_ = 0;
};

class Counter final : public ICounterServer {
 public:
  explicit Counter(Gate& gate) : gate_(gate) {}
  std::int64_t GetCount() override {
    gate_.Pass();
    return 42;
  }

 private:
  Gate& gate_;
};

class Server final : public vpbc::IServer {
 public:
  explicit Server(Gate& gate) : gate_(gate), counter_(std::make_shared<Counter>(gate)) {}
  std::shared_ptr<ICounterServer> get() override {
    gate_.Pass();
    return counter_;
  }
  // Publishing is IServer's to its implementations.
  static void Publish(Gate& gate) { RegisterServer(std::make_shared<Server>(gate)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  Gate& gate_;
  std::shared_ptr<ICounterServer> counter_;
};

int Run(int argc) {
  if (argc != 2) return Usage("stuck takes no arguments");
  // Never destroyed: a released call may still be leaving it on a worker
  // thread while this process exits.
  static Gate& gate = *new Gate;
  try {
    Server::Publish(gate);
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": cannot publish " << vpbc_demo::kServiceName << ": " << e.what() << std::endl;
    return 1;
  }
  std::cout << kProgram << ": publishing " << vpbc_demo::kServiceName << " (calls held on demand) in "
            << vpbc_demo::RuntimeFolder() << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "stall") {
      gate.Stall(true);
      std::cout << "stalled" << std::endl;
    } else if (command == "waiting") {
      std::cout << "waiting " << gate.Waiting() << std::endl;
    } else if (command == "stats") {
      std::cout << StatsLine() << std::endl;
    } else if (command == "release") {
      gate.Stall(false);
      std::cout << "released" << std::endl;
    } else if (command == "quit") {
      break;
    } else {
      std::cout << "unknown command '" << command << "'" << std::endl;
    }
  }
  gate.Stall(false);
  Server::Withdraw();
  std::cout << kProgram << ": withdrawn" << std::endl;
  return 0;
}

}  // namespace stuck
// ---- end of stuck ----

// ---- oldclient, oldserver: peers that speak exactly the first protocol ----
// The hello of a client built before the features block, and a server built
// before it and before lanes, over the platform's real transport (sockets or
// named pipes), frames written and read by hand. The bytes they send are
// literal: they are what such a build sends, not what this runtime encodes.
namespace oldpeers {

namespace wirex = brix::corekit::wirex;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kWait = std::chrono::seconds(20);

void Put32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

Bytes FrameOf(std::uint8_t kind, std::uint32_t callId, const Bytes& body) {
  Bytes frame;
  Put32(frame, static_cast<std::uint32_t>(5 + body.size()));
  frame.push_back(kind);
  Put32(frame, callId);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

struct Frame {
  std::uint8_t kind = 0;
  std::uint32_t callId = 0;
  Bytes body;
};

// The next frame, at most 64 KiB of body; false when the data connection ends
// (or fails) first.
bool ReadFrame(wirex::Ipc::DataConnection& link, Frame& frame) {
  std::uint8_t header[9];
  if (!link.ReadExact(header, sizeof header)) return false;
  const std::uint32_t length = Get32(header);
  if (length < 5 || length - 5 > 65536) return false;
  frame.kind = header[4];
  frame.callId = Get32(header + 5);
  frame.body.assign(length - 5, 0);
  return frame.body.empty() || link.ReadExact(frame.body.data(), frame.body.size());
}

bool WriteFrame(wirex::Ipc::DataConnection& link, std::uint8_t kind, std::uint32_t callId, const Bytes& body) {
  const Bytes frame = FrameOf(kind, callId, body);
  return link.WriteAll(frame.data(), frame.size());
}

// A server's text as data: printable ASCII, the rest escaped, at most 64
// bytes of it.
std::string Printable(const Bytes& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      const char* digits = "0123456789abcdef";
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  if (bytes.size() > 64) out += "...";
  return out;
}

std::string Endpoint() { return wirex::LocalTransport::Endpoint(vpbc_demo::kServiceName, ""); }

// vpbc_test_peer oldclient: the hello of the first protocol (the module
// list, nothing after it), then the component's handshake, a get, the
// counter's GetCount and a lane key, each on its own, each answer said in
// one line: "ack ..." (the checksum as it came, or "with more after the
// checksum"), "handshake VERSION", "count N", "lane key reply"; then
// "oldclient done". Exit 2 when the server goes away or answers out of turn.
int OldClient() {
  std::shared_ptr<wirex::LocalDataConnection> link;
  try {
    link = wirex::LocalTransport::Connect(Endpoint(), 10000);
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": no server: " << e.what() << std::endl;
    return 1;
  }
  link->SetDeadline(std::chrono::steady_clock::now() + kWait);
  const auto fail = [&](const std::string& what) {
    std::cout << "oldclient: " << what << std::endl;
    return 2;
  };
  // The hello a client of this service sent before the features block: three
  // modules, nothing after the last.
  const Bytes hello = {3, 0, 0, 0, 25, 0, 0, 0, 'v', 'e', 'x', 'o', 'p', 'r', 'i', 'n', 't', 'e', 'r', 'b', 'i',
                       'l', 'l', 'i', 'n', 'g', 'c', 'o', 'u', 'n', 't', 'e', 'r', 4, 0, 0, 0, 'v', 'e', 'x', 'o',
                       8, 0, 0, 0, 'u', 'n', 'i', 't', 'l', 'i', 'n', 'k'};
  Frame answer;
  if (!WriteFrame(*link, 1, 0, hello) || !ReadFrame(*link, answer)) return fail("no answer to the hello");
  if (answer.kind != 2) return fail("the hello answered with kind " + std::to_string(answer.kind));
  // Today's acknowledgement is a checksum text and nothing else.
  const bool plain = std::find(answer.body.begin(), answer.body.end(), 0) == answer.body.end();
  std::cout << "ack " << (plain ? "checksum " + Printable(answer.body) : "with more after the checksum") << std::endl;

  const auto call = [&](std::uint8_t kind, std::uint32_t callId, const Bytes& body, Frame& reply) {
    return WriteFrame(*link, kind, callId, body) && ReadFrame(*link, reply) && reply.callId == callId;
  };
  // The handshake: object 0, module 0, method 0; its reply the server's
  // reference (4 bytes) and its version text (a 4-byte length, the bytes).
  Frame reply;
  if (!call(3, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0}, reply) || reply.kind != 4 || reply.body.size() < 8 ||
      Get32(reply.body.data() + 4) != reply.body.size() - 8)
    return fail("no handshake");
  std::cout << "handshake " << Printable(Bytes(reply.body.begin() + 8, reply.body.end())) << std::endl;
  // get: object 0, module 0, method 2; the counter's reference is its id.
  if (!call(3, 2, {0, 0, 0, 0, 0, 2, 0, 0, 0}, reply) || reply.kind != 4 || reply.body.size() != 4)
    return fail("no counter");
  // GetCount: the counter's object, module 1 ("vexo"), method 2; 8 bytes.
  Bytes getCount(reply.body.begin(), reply.body.end());
  getCount.insert(getCount.end(), {1, 2, 0, 0, 0});
  if (!call(3, 3, getCount, reply) || reply.kind != 4 || reply.body.size() != 8) return fail("no count");
  std::int64_t count = 0;
  for (int i = 7; i >= 0; --i) count = (count << 8) | reply.body[static_cast<std::size_t>(i)];
  std::cout << "count " << count << std::endl;
  // A client of the first protocol with lanes gave its key unasked.
  if (!call(8, 4, Bytes(16, 0x6B), reply)) return fail("no answer to the lane key");
  std::cout << "lane key " << (reply.kind == 4 && reply.body.empty() ? "reply" : "kind " + std::to_string(reply.kind))
            << std::endl;
  link->Shutdown();
  std::cout << "oldclient done" << std::endl;
  return 0;
}

// vpbc_test_peer oldserver [--pages N] [--hold-first]: a server of the first protocol,
// before lanes: it reads a hello as such a server does (a module list and
// nothing after it: an entry more is one module more), answers with the
// checksum alone, and serves each data connection's requests one after
// another on a thread of its own; any other frame (a lane key, a join) is
// out of its protocol and closes that data connection. With --hold-first
// the first request after the handshake is answered only once another
// request has come on its data connection. The calls reach a
// server end of the component published in this process only. Prints
// "publishing PATH" once it listens; "stats" on stdin -> "connections=C
// lane-frames=L hello-entries=E" (E: the entries of the last hello);
// "quit" or end of input ends it.
class OldServer final : public wirex::Ipc::IServerListener {
 public:
  void ClientConnected(std::shared_ptr<wirex::Ipc::DataConnection> link) override {
    std::lock_guard<std::mutex> lock(mutex_);
    links_.push_back(link);
    ++connections_;
    threads_.emplace_back([this, link] { Serve(*link); });
  }
  void Disconnected() override {}

  explicit OldServer(bool holdFirst) : holdFirst_(holdFirst) {}

  std::string Stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return "connections=" + std::to_string(connections_) + " lane-frames=" + std::to_string(laneFrames_) +
           " hello-entries=" + std::to_string(helloEntries_);
  }

  // After the listener stopped: no thread is added any more.
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& link : links_) link->Shutdown();
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  // The first protocol's reading: a count, then each name as a length and
  // its bytes, and no byte after the last.
  static bool ReadHello(const Bytes& body, std::vector<std::string>& modules) {
    if (body.size() < 4) return false;
    const std::uint32_t count = Get32(body.data());
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (count > 256 || body.size() - at < 4) return false;
      const std::uint32_t length = Get32(body.data() + at);
      at += 4;
      if (length > body.size() - at) return false;
      modules.emplace_back(reinterpret_cast<const char*>(body.data() + at), length);
      at += length;
    }
    return at == body.size();
  }

  void Serve(wirex::Ipc::DataConnection& link) {
    Frame frame;
    std::vector<std::string> modules;
    if (!ReadFrame(link, frame) || frame.kind != 1 || !ReadHello(frame.body, modules)) {
      link.Shutdown();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      helloEntries_ = static_cast<long>(modules.size());
    }
    std::shared_ptr<wirex::Connection> end;
    try {
      auto host = wirex::ServiceHost::Find(vpbc_demo::kServiceName);
      if (host) end = host->OpenServerEnd(modules);
    } catch (const std::exception& e) {
      std::cerr << kProgram << ": oldserver: no server end: " << e.what() << std::endl;
    }
    const std::string checksum(32, '0');
    if (!end || !WriteFrame(link, 2, frame.callId, Bytes(checksum.begin(), checksum.end()))) {
      link.Shutdown();
      if (end) end->Close();
      return;
    }
    int requests = 0;
    Frame held;
    bool holding = false;
    for (;;) {
      if (!ReadFrame(link, frame)) break;
      if (frame.kind != 3) {
        // Not a kind this server knows (kinds 8 and 9 came with lanes).
        std::lock_guard<std::mutex> lock(mutex_);
        if (frame.kind == 8 || frame.kind == 9) ++laneFrames_;
        break;
      }
      // The first request after the handshake waits for the next frame:
      // its answer shows that two calls were under way at once.
      if (holdFirst_ && ++requests == 2) {
        held = frame;
        holding = true;
        continue;
      }
      if (holding) {
        holding = false;
        if (!Answer(link, *end, held)) break;
      }
      if (!Answer(link, *end, frame)) break;
    }
    link.Shutdown();
    end->Close();
  }

  // Serves one request and writes its answer; false when the data
  // connection is gone.
  static bool Answer(wirex::Ipc::DataConnection& link, wirex::Connection& end, const Frame& frame) {
    auto request = std::make_shared<wirex::ByteStream>(frame.body.size());
    if (!frame.body.empty()) request->Write(frame.body.data(), static_cast<unsigned>(frame.body.size()));
    const wirex::DispatchOutcome outcome = end.Dispatch(request);
    Bytes body;
    std::uint8_t kind = 4;
    switch (outcome.kind) {
      case wirex::DispatchOutcome::Kind::kReply:
        body.assign(outcome.reply->Data(), outcome.reply->Data() + outcome.reply->Size());
        break;
      case wirex::DispatchOutcome::Kind::kNotHandled:
        kind = 5;
        break;
      case wirex::DispatchOutcome::Kind::kFailed:
        kind = 6;
        body.assign(outcome.error.begin(), outcome.error.end());
        break;
      case wirex::DispatchOutcome::Kind::kClosed:
        kind = 0;
        break;
    }
    return kind != 0 && WriteFrame(link, kind, frame.callId, body);
  }

  const bool holdFirst_;
  std::mutex mutex_;  // guards everything below
  std::vector<std::shared_ptr<wirex::Ipc::DataConnection>> links_;
  std::vector<std::thread> threads_;
  long connections_ = 0;
  long laneFrames_ = 0;
  long helloEntries_ = 0;
};

int RunOldServer(int argc, char** argv) {
  std::int64_t pages = vpbc_demo::kDefaultPages;
  bool holdFirst = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pages" && i + 1 < argc) {
      if (!vpbc_demo::ParseInteger(argv[++i], 0, std::numeric_limits<std::int64_t>::max(), pages))
        return Usage("--pages wants a whole number");
    } else if (arg == "--hold-first") {
      holdFirst = true;
    } else {
      return Usage("oldserver takes [--pages N] [--hold-first]");
    }
  }
  // The component's server is published in this process only; the socket
  // (pipe) is this program's, spoken on by hand.
#ifdef _WIN32
  ::_putenv_s("WIREX_TRANSPORT", "inprocess");
#else
  ::setenv("WIREX_TRANSPORT", "inprocess", 1);
#endif
  OldServer server(holdFirst);
  std::unique_ptr<wirex::LocalListener> listener;
  try {
    vpbc_demo::BillingCounterServer::Publish(pages);
    listener = wirex::LocalTransport::Listen(Endpoint(), server);
    listener->Start();
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": cannot publish " << vpbc_demo::kServiceName << ": " << e.what() << std::endl;
    return 1;
  }
  std::cout << kProgram << ": publishing " << listener->Path() << std::endl;
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
    if (command == "stats") std::cout << server.Stats() << std::endl;
  }
  listener->Stop();
  server.Stop();
  vpbc_demo::BillingCounterServer::Withdraw();
  std::cout << kProgram << ": withdrawn" << std::endl;
  return 0;
}

}  // namespace oldpeers
// ---- end of oldclient, oldserver ----

// ---- liveview ----
// liveview older|escapes: a server on the service's socket (a pipe on
// Windows) that acknowledges every hello and then, "older": closes the data
// connection at the first frame of a kind past 9, as a server from before
// the live view does at a kind it does not know; "escapes": answers the
// live-view request with one well-formed view whose connection's user text
// holds a quote, a backslash, a line feed and a terminal escape. "publishing
// PATH" once it listens; serves until "quit" or end of input.
namespace liveview_mode {

using namespace isolation_mode;
constexpr std::uint8_t kLastKnownBeforeLiveView = 9;
constexpr std::uint8_t kLiveViewKind = 10;

void Serve(PeerLink link, bool older) {
  for (;;) {
    std::uint8_t header[9];
    if (!ReadExact(link, header, sizeof header)) break;
    const std::uint32_t length = Get32(header);
    const std::uint32_t callId = Get32(header + 5);
    if (length < 5 || length > 65536) break;
    if (older && header[4] > kLastKnownBeforeLiveView) break;
    std::vector<std::uint8_t> body(length - 5);
    if (!ReadExact(link, body.data(), body.size())) break;
    std::vector<std::uint8_t> frame;
    if (header[4] == kHelloKind) {
      const std::string checksum(32, '0');
      frame = Frame(kHelloAckKind, callId, reinterpret_cast<const std::uint8_t*>(checksum.data()), checksum.size());
    } else if (header[4] == kLiveViewKind) {
      brix::corekit::wirex::LiveView view;
      view.serverPid = 7;
      view.connections = 1;
      view.dataConnections = 1;
      brix::corekit::wirex::LiveView::Connection c;
      c.pid = 4242;
      c.user = "ev\"il\\user\n\x1b[2J";
      c.lanes = 1;
      c.objects = 2;
      view.listed.push_back(c);
      const std::string bytes = brix::corekit::wirex::LiveView::Encode(view, 65536);
      frame = Frame(kReplyKind, callId, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } else {
      continue;
    }
    if (!WriteExact(link, frame)) break;
  }
  CloseLink(link);
}

int Run(int argc, char** argv) {
  const std::string kind = argc == 3 ? argv[2] : "";
  if (kind != "older" && kind != "escapes") return Usage("liveview wants older or escapes");
  const bool older = kind == "older";
#ifdef _WIN32
  const std::string path = brix::corekit::wirex::LocalTransport::Endpoint(vpbc_demo::kServiceName, std::string());
  std::wstring name(path.size(), L'\0');
  name.resize(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                                             name.data(), static_cast<int>(name.size()))));
  const auto instance = [name] {
    return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  };
  const HANDLE first = instance();
  if (first == INVALID_HANDLE_VALUE) {
    std::cerr << kProgram << ": cannot make the pipe " << path << ": error " << ::GetLastError() << std::endl;
    return 1;
  }
  std::thread([first, instance, older] {
    for (HANDLE next = first; next != INVALID_HANDLE_VALUE; next = instance()) {
      if (::ConnectNamedPipe(next, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
        std::thread(Serve, next, older).detach();
      } else {
        ::CloseHandle(next);
      }
    }
  }).detach();
#else
  std::string path;
  sockaddr_un address{};
  if (!ServiceAddress(path, address)) return 1;
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 16) != 0) {
    std::cerr << kProgram << ": cannot listen at " << path << ": " << std::strerror(errno) << std::endl;
    return 1;
  }
  std::thread([listener, older] {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::thread(Serve, fd, older).detach();
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;
      }
    }
  }).detach();
#endif
  std::cout << kProgram << ": publishing " << path << std::endl;
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
  }
#ifndef _WIN32
  unlink(path.c_str());
#endif
  // The detached threads are not waited for.
  std::_Exit(0);
}

}  // namespace liveview_mode
// ---- end of liveview ----

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("a mode is needed");
  std::string mode = argv[1];
  if (mode == "server") return Serve(argc, argv);
  if (mode == "hold") return argc == 2 ? Hold() : Usage("hold takes no arguments");
  if (mode == "churn") return Churn(argc, argv);
  if (mode == "shortreply") return shortreply::Run(argc);
  if (mode == "handshake") return HandshakeServer(argc, argv);
  if (mode == "faults") return Faults(argc, argv);
  if (mode == "noread") return NoRead(argc, argv);
  if (mode == "idle") return Idle(argc, argv);
  if (mode == "stuck") return stuck::Run(argc);
  if (mode == "oldclient") return argc == 2 ? oldpeers::OldClient() : Usage("oldclient takes no arguments");
  if (mode == "oldserver") return oldpeers::RunOldServer(argc, argv);
  if (mode == "fake") return Fake(argc, argv);
  if (mode == "trickle") return Trickle(argc, argv);
  if (mode == "liveview") return liveview_mode::Run(argc, argv);
#ifdef _WIN32
  if (mode == "raw" || mode == "flood" || mode == "stall" || mode == "listen" || mode == "forge" || mode == "lanes" ||
      mode == "silent" || mode == "swarm" || mode == "lonely")
    return Usage(mode + " speaks on a Unix socket, which this platform has not");
#else
  if (mode == "raw") return Raw(argc, argv);
  if (mode == "flood") return Flood(argc, argv);
  if (mode == "swarm") return Swarm(argc, argv);
  if (mode == "lonely") return Lonely(argc, argv);
  if (mode == "stall") return Stall(argc, argv);
  if (mode == "listen") return Listen(argc, argv);
  if (mode == "forge") return Forge(argc, argv);
  if (mode == "lanes") return argc == 2 ? Lanes() : Usage("lanes takes no arguments");
  if (mode == "silent") return Silent(argc, argv);
#endif
  return Usage("unknown mode '" + mode + "'");
}
