#pragma once
// The other processes of the reliability tests. A reliability test binary
// starts copies of itself with "--role NAME ..." (its main hands those to
// RunRole), so every helper program is built with the test that needs it:
//   --role server PAGES fresh|shared   publish; "stats" -> "stubs=S
//                                      serverConnections=C counters=K";
//                                      "quit" or end of input -> withdraw, exit 0.
//                                      fresh: every get makes a new counter
//                                      (each one a new stub on the connection);
//                                      shared: one counter while anyone holds it
//   --role churn THREADS MS PAGES      connect, call, hold, drop and reconnect
//                                      for MS milliseconds; "churn calls=X
//                                      connects=Y"; exit 3 on the first failure
//   --role session PAGES               the crash-point session (Session.h), one
//                                      line per step, then "session end"
//   --role gated PAGES                 publish a server whose get waits while its
//                                      gate is shut: "shut" / "open" (the
//                                      answer "gate shut" / "gate open"); each
//                                      get that starts waiting prints
//                                      "waiting N" (N waiting now); "most" ->
//                                      "most N" (the most gets inside at once);
//                                      "room MIB" (POSIX) -> "room set": from
//                                      now on the process may map only MIB more
//                                      of address space (RLIMIT_AS), so a few
//                                      threads more can be made and no more;
//                                      "stats" and "quit" as the server role
//   --role hoard PAGES                 connect; then on "get" get and hold one
//                                      more counter and print "held N" or
//                                      "lost"; "call" reads the first counter:
//                                      "count N" or "lost"

#ifdef _WIN32
#include "WindowsApi.h"
#else
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Session.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc_reliability {

namespace roles {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;

class Counter final : public ICounterServer {
 public:
  explicit Counter(std::int64_t pages) : pages_(pages) { ++live; }
  ~Counter() override { --live; }
  std::int64_t GetCount() override { return pages_; }
  static inline std::atomic<int> live{0};

 private:
  const std::int64_t pages_;
};

class Server final : public IServer {
 public:
  Server(std::int64_t pages, bool fresh) : pages_(pages), fresh_(fresh) {}
  // Thread-safe; the lock covers only the cache, and no counter's destructor
  // runs under it (an expired counter is already gone).
  std::shared_ptr<ICounterServer> get() override {
    if (fresh_) return std::make_shared<Counter>(pages_);
    std::lock_guard<std::mutex> lock(mutex_);
    auto counter = cached_.lock();
    if (!counter) {
      counter = std::make_shared<Counter>(pages_);
      cached_ = counter;
    }
    return counter;
  }
  static void Publish(std::shared_ptr<Server> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  const std::int64_t pages_;
  const bool fresh_;
  std::mutex mutex_;
  std::weak_ptr<Counter> cached_;
};

inline int ServerRole(const std::vector<std::string>& args) {
  if (args.size() != 2) return 64;
  try {
    Server::Publish(std::make_shared<Server>(std::atoll(args[0].c_str()), args[1] == "fresh"));
  } catch (const std::exception& e) {
    std::cerr << "server: cannot publish: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "server: publishing" << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "stats") {
      const auto stats = brix::corekit::wirex::GetRuntimeStats();
      std::cout << "stubs=" << stats.stubs << " serverConnections=" << stats.serverConnections
                << " counters=" << Counter::live.load() << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  Server::Withdraw();
  return 0;
}

// Per thread, until the deadline: calls get and GetCount through the
// connection it is on, now and then holds a few counters for a while (so a
// connection has several stubs), drops them, and moves to a new connection.
inline int ChurnRole(const std::vector<std::string>& args) {
  if (args.size() != 3) return 64;
  const int threads = std::atoi(args[0].c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoll(args[1].c_str()));
  const std::int64_t pages = std::atoll(args[2].c_str());
  std::atomic<long> calls{0};
  std::atomic<long> connects{0};
  std::mutex failureMutex;
  std::string failure;
  std::atomic<bool> failed{false};
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failureMutex);
    if (!failed.exchange(true)) failure = what;
  };

  std::shared_ptr<IServer> shared;
  try {
    shared = IServer::Connect();
    ++connects;
  } catch (const std::exception& e) {
    std::cerr << "churn: cannot connect: " << e.what() << std::endl;
    return 3;
  }
  if (!shared) {
    std::cerr << "churn: the handshake was lost" << std::endl;
    return 3;
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
#ifdef _WIN32
      const unsigned self = static_cast<unsigned>(::GetCurrentProcessId());
#else
      const unsigned self = static_cast<unsigned>(::getpid());
#endif
      std::minstd_rand random(self * 131u + static_cast<unsigned>(t));
      std::shared_ptr<IServer> server = shared;
      std::vector<std::shared_ptr<ICounterServer>> held;
      while (!failed.load() && std::chrono::steady_clock::now() < deadline) {
        try {
          const unsigned dice = random() % 100;
          if (dice < 4) {
            held.clear();
            server = IServer::Connect();
            ++connects;
            if (!server) throw std::runtime_error("reconnect: the handshake was lost");
            continue;
          }
          if (dice < 10) {
            held.clear();
            continue;
          }
          std::shared_ptr<ICounterServer> counter = server->get();
          if (!counter) throw std::runtime_error("get returned no counter");
          const std::int64_t value = counter->GetCount();
          if (value != pages) throw std::runtime_error("the counter read " + std::to_string(value));
          ++calls;
          if (dice < 30 && held.size() < 4) held.push_back(std::move(counter));
        } catch (const std::exception& e) {
          fail("thread " + std::to_string(t) + ": " + e.what());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  shared.reset();
  if (failed.load()) {
    std::cerr << "churn: failed: " << failure << std::endl;
    return 3;
  }
  std::cout << "churn calls=" << calls.load() << " connects=" << connects.load() << std::endl;
  return 0;
}

inline int SessionRole(const std::vector<std::string>& args) {
  if (args.size() != 1) return 64;
  RunSession(std::atoll(args[0].c_str()), [](const StepResult& r) {
    std::string line = ToText(r.outcome);
    if (r.kind == StepKind::kCount && !r.detail.empty()) line += " " + r.detail;
    std::cout << line << std::endl;
  });
  std::cout << "session end" << std::endl;
  return 0;
}

// A server whose get can be held at a gate: calls that take as long as the
// test wants, without a timed sleep.
class GatedServer final : public IServer {
 public:
  explicit GatedServer(std::int64_t pages) : pages_(pages) {}
  std::shared_ptr<ICounterServer> get() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    if (inside_ > most_) most_ = inside_;
    if (shut_) {
      ++waiting_;
      Say("waiting " + std::to_string(waiting_));
      opened_.wait(lock, [this] { return !shut_; });
      --waiting_;
    }
    --inside_;
    return std::make_shared<Counter>(pages_);
  }
  void Shut(bool shut) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shut_ = shut;
      Say(shut ? "gate shut" : "gate open");
    }
    opened_.notify_all();
  }
  int Most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }
  static void Publish(std::shared_ptr<GatedServer> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }
  // One line at a time on the output, from any thread.
  static void Say(const std::string& line) {
    static std::mutex outMutex;
    std::lock_guard<std::mutex> lock(outMutex);
    std::cout << line << std::endl;
  }

 private:
  const std::int64_t pages_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool shut_ = false;
  int inside_ = 0;
  int most_ = 0;
  int waiting_ = 0;
};

inline int GatedRole(const std::vector<std::string>& args) {
  if (args.size() != 1) return 64;
  auto server = std::make_shared<GatedServer>(std::atoll(args[0].c_str()));
  try {
    GatedServer::Publish(server);
  } catch (const std::exception& e) {
    std::cerr << "gated: cannot publish: " << e.what() << std::endl;
    return 1;
  }
  GatedServer::Say("gated: publishing");
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "shut" || command == "open") {
      server->Shut(command == "shut");
    } else if (command == "most") {
      GatedServer::Say("most " + std::to_string(server->Most()));
#ifndef _WIN32
    } else if (command.rfind("room ", 0) == 0) {
      std::ifstream status("/proc/self/status");
      std::string key;
      std::size_t kib = 0;
      while (status >> key) {
        if (key == "VmSize:") {
          status >> kib;
          break;
        }
        status.ignore(4096, '\n');
      }
      const rlimit limit{static_cast<rlim_t>(kib * 1024 + std::stoull(command.substr(5)) * 1024 * 1024),
                         static_cast<rlim_t>(RLIM_INFINITY)};
      GatedServer::Say(kib != 0 && ::setrlimit(RLIMIT_AS, &limit) == 0 ? "room set" : "room failed");
#endif
    } else if (command == "stats") {
      const auto stats = brix::corekit::wirex::GetRuntimeStats();
      GatedServer::Say("stubs=" + std::to_string(stats.stubs) + " serverConnections=" +
                       std::to_string(stats.serverConnections) + " counters=" + std::to_string(Counter::live.load()));
    } else if (command == "quit") {
      break;
    }
  }
  server->Shut(false);
  GatedServer::Withdraw();
  return 0;
}

inline int HoardRole(const std::vector<std::string>& args) {
  if (args.size() != 1) return 64;
  const std::int64_t pages = std::atoll(args[0].c_str());
  std::shared_ptr<IServer> server;
  try {
    server = IServer::Connect();
  } catch (const std::exception& e) {
    std::cerr << "hoard: cannot connect: " << e.what() << std::endl;
    return 1;
  }
  if (!server) return 1;
  std::vector<std::shared_ptr<ICounterServer>> held;
  std::cout << "hoard: connected" << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    try {
      if (command == "get") {
        auto counter = server->get();
        if (!counter) {
          std::cout << "lost" << std::endl;
          continue;
        }
        held.push_back(std::move(counter));
        std::cout << "held " << held.size() << std::endl;
      } else if (command == "call") {
        const std::int64_t value = held.at(0)->GetCount();
        std::cout << (value == pages ? "count " + std::to_string(value) : "wrong " + std::to_string(value))
                  << std::endl;
      }
    } catch (const std::exception&) {
      std::cout << "lost" << std::endl;
    }
  }
  return 0;
}

}  // namespace roles

// True when this process was started as one of the roles above.
inline bool IsRole(int argc, char** argv) { return argc >= 3 && std::string(argv[1]) == "--role"; }

inline int RunRole(int argc, char** argv) {
  const std::string role = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);
  if (role == "server") return roles::ServerRole(args);
  if (role == "churn") return roles::ChurnRole(args);
  if (role == "session") return roles::SessionRole(args);
  if (role == "hoard") return roles::HoardRole(args);
  if (role == "gated") return roles::GatedRole(args);
  std::cerr << "unknown role " << role << std::endl;
  return 64;
}

// This program's own path, to start a copy of it in a role.
inline std::string SelfPath() {
#ifdef _WIN32
  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
#else
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
#endif
}

}  // namespace vpbc_reliability
