// A good client beside a flood, and clients whose calls block.
//
// Fairness: a bench server child; a good client (this process) connects,
// gets the counter, reads it and drops it, again and again, first while the
// server is quiet and then while 16 links of this process pipeline requests
// (the handshake of object 0, 18 bytes each) as fast as the server takes them
// and read the replies, in the same run. Figures: the cycle's median, 99th
// percentile and most, quiet and under the flood, and the flood's replies per
// second.
//
// Blocking calls: a bench server child whose get sleeps 200 ms; 32 clients,
// each on a connection of its own, call get once, at once; the time until the
// last answer, best of three rounds (each after the server's pool has shrunk
// back to its core): with the server's default workers, and
// with the 2 workers a 2-CPU machine gets (WIREX_SERVER_THREADS=2).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Children.h"
#include "Suite.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc::bench {
namespace {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;
using Clock = std::chrono::steady_clock;

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A frame as the runtime reads it: length of (kind + call id + body), kind,
// call id, body.
std::vector<std::uint8_t> Frame(std::uint8_t kind, std::uint32_t callId, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  PutU32(out, static_cast<std::uint32_t>(5 + body.size()));
  out.push_back(kind);
  PutU32(out, callId);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A bare link to the service, greeted as a client of it greets (its
// modules), the answer read; throws when the server does not answer.
int GreetedLink() {
  const char* folder = std::getenv("WIREX_RUNTIME_DIR");
  const std::string path = std::string(folder != nullptr ? folder : "") + "/VEXOPRINTERBILLINGCOUNTER";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
  }
  std::vector<std::uint8_t> hello;
  const char* const modules[] = {"vexoprinterbillingcounter", "vexo", "unitlink"};
  PutU32(hello, 3);
  for (const char* module : modules) {
    PutU32(hello, static_cast<std::uint32_t>(std::strlen(module)));
    hello.insert(hello.end(), module, module + std::strlen(module));
  }
  std::uint8_t answer[256];
  if (!SendAll(fd, Frame(1, 0, hello)) || ::recv(fd, answer, sizeof answer, 0) <= 0) {
    ::close(fd);
    throw std::runtime_error("the server did not answer a flood link's hello");
  }
  return fd;
}

// Links that pipeline requests and read their replies until stopped.
class Flood {
 public:
  explicit Flood(int links) {
    std::vector<std::uint8_t> batch;
    for (std::uint32_t i = 1; i <= 1000; ++i) {
      const auto frame = Frame(3, i, std::vector<std::uint8_t>(9, 0));
      batch.insert(batch.end(), frame.begin(), frame.end());
    }
    for (int i = 0; i < links; ++i) fds_.push_back(GreetedLink());
    for (const int fd : fds_) {
      threads_.emplace_back([this, fd, batch] {
        while (!stopping_.load() && SendAll(fd, batch)) {
        }
      });
      threads_.emplace_back([this, fd] {
        std::vector<std::uint8_t> buffer(64 * 1024);
        std::size_t have = 0;
        for (;;) {
          const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          have += static_cast<std::size_t>(n);
          std::size_t at = 0;
          long frames = 0;
          while (have - at >= 4) {
            std::uint32_t length = 0;
            for (int b = 0; b < 4; ++b) length |= static_cast<std::uint32_t>(buffer[at + b]) << (8 * b);
            if (have - at < 4 + std::size_t{length}) break;
            at += 4 + std::size_t{length};
            ++frames;
          }
          std::memmove(buffer.data(), buffer.data() + at, have - at);
          have -= at;
          replies_.fetch_add(frames, std::memory_order_relaxed);
        }
      });
    }
  }
  ~Flood() {
    stopping_ = true;
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    for (const int fd : fds_) ::close(fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  long Replies() const { return replies_.load(std::memory_order_relaxed); }

 private:
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> replies_{0};
};

// Seconds of each good client's cycle: Connect, get, GetCount, drop; up to
// `cycles` of them, or as many as `within` allows (at least 10).
std::vector<double> GoodClientCycles(int cycles, std::chrono::seconds within) {
  std::vector<double> seconds;
  const auto end = Clock::now() + within;
  for (int i = 0; i < cycles && (i < 10 || Clock::now() < end); ++i) {
    const auto start = Clock::now();
    auto server = IServer::Connect();
    if (!server) throw std::runtime_error("Connect returned no server");
    auto counter = server->get();
    if (!counter) throw std::runtime_error("get returned no counter");
    counter->GetCount();
    counter.reset();
    server.reset();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return seconds;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The slowest of `clients` connections' gets, called at once; the
// connections are made first.
double BlockingRound(const std::vector<std::shared_ptr<IServer>>& clients) {
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const auto& client : clients) {
    threads.emplace_back([&, client] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return go; });
      }
      try {
        if (!client->get()) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  const auto start = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  changed.notify_all();
  for (auto& thread : threads) thread.join();
  if (failures.load() != 0) throw std::runtime_error(std::to_string(failures.load()) + " blocking call(s) failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

void MeasureFairness(CollectingReporter& results, int links, int cycles) {
  try {
    Child child({VPBC_BENCH_SERVER});
    // Warm: the first connections pay for the runtime's start.
    GoodClientCycles(20, std::chrono::seconds(2));
    const std::vector<double> quiet = GoodClientCycles(cycles, std::chrono::seconds(5));
    std::vector<double> flooded;
    double floodRate = 0;
    {
      Flood flood(links);
      // Until the links are at the server's read-ahead bound.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long before = flood.Replies();
      const auto start = Clock::now();
      flooded = GoodClientCycles(cycles, std::chrono::seconds(20));
      floodRate = static_cast<double>(flood.Replies() - before) /
                  std::chrono::duration<double>(Clock::now() - start).count();
    }
    for (const auto& [name, samples] : {std::pair<const char*, const std::vector<double>*>{"quiet", &quiet},
                                        std::pair<const char*, const std::vector<double>*>{"flood", &flooded}}) {
      results.Add(std::string("fair/") + name + "/median", {Percentile(*samples, 0.5)});
      results.Add(std::string("fair/") + name + "/p99", {Percentile(*samples, 0.99)});
      results.Add(std::string("fair/") + name + "/max", {Percentile(*samples, 1.0)});
    }
    results.Add("fair/flood/replies", {1.0}, {floodRate});
    std::printf("fairness: good client's cycle (Connect, get, GetCount, drop), %zu quiet and %zu under %d "
                "pipelining links: median %.2f -> %.2f ms, p99 %.2f -> %.2f ms, max %.2f -> %.2f ms; "
                "flood %.0f replies/s\n",
                quiet.size(), flooded.size(), links, Percentile(quiet, 0.5) * 1e3, Percentile(flooded, 0.5) * 1e3,
                Percentile(quiet, 0.99) * 1e3, Percentile(flooded, 0.99) * 1e3, Percentile(quiet, 1.0) * 1e3,
                Percentile(flooded, 1.0) * 1e3, floodRate);
  } catch (const std::exception& error) {
    std::printf("fairness: not measured: %s\n", error.what());
  }
}

void MeasureBlockingClients(CollectingReporter& results, int clients, int slowMs) {
  constexpr int kRounds = 3;
  for (const bool twoWorkers : {false, true}) {
    const std::string key = twoWorkers ? "blocking/own_connections/workers:2" : "blocking/own_connections";
    try {
      std::vector<std::pair<std::string, std::string>> env;
      if (twoWorkers) env.emplace_back("WIREX_SERVER_THREADS", "2");
      Child child({VPBC_BENCH_SERVER, "--slow-ms", std::to_string(slowMs)}, env);
      std::vector<std::shared_ptr<IServer>> connections;
      for (int i = 0; i < clients; ++i) {
        connections.push_back(IServer::Connect());
        if (!connections.back()) throw std::runtime_error("Connect returned no server");
      }
      std::vector<double> seconds;
      for (int round = 0; round < kRounds; ++round) {
        // Each round from the server's core workers: the ones added for the
        // round before end after 2 s without work.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        seconds.push_back(BlockingRound(connections));
      }
      results.Add(key, std::move(seconds));
    } catch (const std::exception& error) {
      std::printf("blocking calls (%s): not measured: %s\n", key.c_str(), error.what());
    }
  }
}

}  // namespace vpbc::bench
