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
//   vpbc_test_peer raw KIND [--after-hello] [SEED]
//                                      send KIND ("garbage", "oversized", "truncated")
//                                      on a bare socket to the service, first (with
//                                      --after-hello) a proper hello; "sent", then
//                                      "closed by server" once the server hangs up
//
// Exit status: 0 success, 1 no server / cannot publish, 2 the server went away,
// 3 a churn call failed, 4 the server kept a raw connection open, 64 usage.
// The raw mode speaks on a bare Unix socket: POSIX only.

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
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
#include "brix/corekit/wirex/RuntimeStats.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace {

namespace vpbc = brix::iface::vexoprinterbillingcounter;
using brix::iface::vexo::ICounterServer;

constexpr const char* kProgram = "vpbc_test_peer";

int Usage(const std::string& problem) {
  std::cerr << kProgram << ": " << problem << "\n"
            << "usage: " << kProgram
            << " server [--pages N] | hold | churn THREADS TIMES | stall N BYTES | raw KIND [--after-hello] [SEED]\n";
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

#ifndef _WIN32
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

// The hello a client of this service sends first (its module list), and the
// server's answer, read and dropped. False when the server does not answer.
bool Greet(int fd) {
  constexpr std::uint8_t kHello = 1;
  std::vector<std::uint8_t> body;
  const char* modules[] = {"vexoprinterbillingcounter", "vexo", "unitlink"};
  PutU32(body, 3);
  for (const char* module : modules) {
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

  std::string path = vpbc_demo::RuntimeFolder() + "/" + vpbc_demo::kServiceName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    std::cerr << kProgram << ": socket path too long: " << path << std::endl;
    return 1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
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
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("a mode is needed");
  std::string mode = argv[1];
  if (mode == "server") return Serve(argc, argv);
  if (mode == "hold") return argc == 2 ? Hold() : Usage("hold takes no arguments");
  if (mode == "churn") return Churn(argc, argv);
#ifdef _WIN32
  if (mode == "raw" || mode == "stall") return Usage("raw and stall speak on a Unix socket, which this platform has not");
#else
  if (mode == "raw") return Raw(argc, argv);
  if (mode == "stall") return Stall(argc, argv);
#endif
  return Usage("unknown mode '" + mode + "'");
}
