// A good client's latency while a server is attacked, against the same
// client on the quiet server in the same run:
//   noread: a peer greets, pipelines small requests as fast as the link
//     takes them and never reads a reply (closed by the server, it comes
//     back and does it again); the good client's GetCount, one call at a
//     time on its own connection.
//   idle: the server's WIREX_MAX_CONNECTIONS (default 4096) are all taken by
//     clients that connected and stay quiet; a new client's Connect, get and
//     GetCount (the clients measured keep their counters, so each new one
//     has to find room again).
// Figures: "attack/<quiet|noread>/<median|p99|max>" and
// "attack/<quiet_connect|idle>/<median|p99|max>", seconds.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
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

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutFrame(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint32_t callId,
              const std::vector<std::uint8_t>& body) {
  Put32(out, static_cast<std::uint32_t>(5 + body.size()));
  out.push_back(kind);
  Put32(out, callId);
  out.insert(out.end(), body.begin(), body.end());
}

// The hello this service's clients send (their modules), as bytes.
std::vector<std::uint8_t> Hello() {
  const char* const modules[] = {"vexoprinterbillingcounter", "vexo", "unitlink"};
  std::vector<std::uint8_t> body;
  Put32(body, 3);
  for (const char* module : modules) {
    Put32(body, static_cast<std::uint32_t>(std::strlen(module)));
    body.insert(body.end(), module, module + std::strlen(module));
  }
  std::vector<std::uint8_t> frame;
  PutFrame(frame, 1, 0, body);
  return frame;
}

// A bare link to the service, greeted (its answer read), or -1.
int GreetedLink(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
  const std::vector<std::uint8_t> hello = Hello();
  std::uint8_t answer[512];
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
      ::recv(fd, answer, sizeof answer, 0) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The peer that never reads, on a thread of its own, until it is told to
// stop: whenever the server closes its link it greets on a new one.
class NoReadPeer {
 public:
  explicit NoReadPeer(std::string path) : path_(std::move(path)) {
    for (std::uint32_t i = 1; i <= 1000; ++i) PutFrame(batch_, 3, i, std::vector<std::uint8_t>(9, 0));
    thread_ = std::thread([this] { Run(); });
  }
  ~NoReadPeer() {
    stop_ = true;
    thread_.join();
  }
  // Waits until the server has stopped taking its requests once.
  void AwaitStall() const {
    while (!stalled_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int Links() const { return links_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      const int fd = GreetedLink(path_);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ++links_;
      std::size_t at = 0;
      while (!stop_.load()) {
        const ssize_t n = ::send(fd, batch_.data() + at, batch_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          at = (at + static_cast<std::size_t>(n)) % batch_.size();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          stalled_ = true;
          pollfd p{fd, POLLOUT | POLLRDHUP, 0};
          ::poll(&p, 1, 50);
          if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
        } else {
          break;  // closed by the server: again, on a new link
        }
      }
      ::close(fd);
    }
  }

  const std::string path_;
  std::vector<std::uint8_t> batch_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> links_{0};
  std::thread thread_;
};

// Times `calls` runs of `call`, one after another, for at most `within`.
template <typename Call>
std::vector<double> Time(int calls, std::chrono::seconds within, Call call) {
  std::vector<double> seconds;
  const auto end = Clock::now() + within;
  for (int i = 0; i < calls && Clock::now() < end; ++i) {
    const auto start = Clock::now();
    call();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return seconds;
}

void AddLatencies(CollectingReporter& results, const std::string& key, std::vector<double> seconds) {
  if (seconds.empty()) throw std::runtime_error("no call of " + key + " completed");
  std::sort(seconds.begin(), seconds.end());
  const auto at = [&](double q) {
    return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(q * static_cast<double>(seconds.size())))];
  };
  results.Add(key + "/median", {at(0.5)});
  results.Add(key + "/p99", {at(0.99)});
  results.Add(key + "/max", {seconds.back()});
  std::printf("attack: %-18s %zu calls: median %.1f us, p99 %.1f us, max %.1f us\n", key.c_str(), seconds.size(),
              at(0.5) * 1e6, at(0.99) * 1e6, seconds.back() * 1e6);
}

std::string SocketPath() {
  const char* folder = std::getenv("WIREX_RUNTIME_DIR");
  return std::string(folder == nullptr ? "" : folder) + "/VEXOPRINTERBILLINGCOUNTER";
}

void MeasureNoRead(CollectingReporter& results, int calls) {
  Child server({VPBC_BENCH_SERVER});
  auto good = IServer::Connect();
  auto counter = good ? good->get() : nullptr;
  if (!counter) throw std::runtime_error("the good client has no counter");
  const auto getCount = [&] {
    if (counter->GetCount() < 0) throw std::runtime_error("a negative count");
  };
  Time(calls / 10, std::chrono::seconds(5), getCount);  // warm
  AddLatencies(results, "attack/quiet", Time(calls, std::chrono::seconds(20), getCount));
  NoReadPeer peer(SocketPath());
  peer.AwaitStall();
  AddLatencies(results, "attack/noread", Time(calls, std::chrono::seconds(20), getCount));
  std::printf("attack: the peer that reads nothing opened %d links meanwhile\n", peer.Links());
}

void MeasureIdle(CollectingReporter& results, int measured) {
  constexpr int kLimit = 4096;  // WIREX_MAX_CONNECTIONS' default
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(2 * kLimit + 1024)) {
    limit.rlim_cur = std::min(static_cast<rlim_t>(2 * kLimit + 1024), limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  Child server({VPBC_BENCH_SERVER});
  std::vector<std::shared_ptr<IServer>> kept;
  std::vector<std::shared_ptr<ICounterServer>> counters;
  int refused = 0;
  const auto newClient = [&] {
    try {
      auto client = IServer::Connect();
      auto counter = client ? client->get() : nullptr;
      if (!counter || counter->GetCount() < 0) throw std::runtime_error("no counter");
      kept.push_back(std::move(client));
      counters.push_back(std::move(counter));
    } catch (const std::exception&) {
      ++refused;
    }
  };
  AddLatencies(results, "attack/quiet_connect", Time(measured, std::chrono::seconds(20), newClient));
  counters.clear();
  kept.clear();
  std::vector<std::shared_ptr<IServer>> idle;
  for (int i = 0; i < kLimit; ++i) {
    try {
      idle.push_back(IServer::Connect());
    } catch (const std::exception&) {
      break;
    }
  }
  const int refusedQuiet = refused;
  AddLatencies(results, "attack/idle", Time(measured, std::chrono::seconds(20), newClient));
  std::printf("attack: %zu idle clients filled the server; new clients refused: %d quiet, %d with it full\n",
              idle.size(), refusedQuiet, refused - refusedQuiet);
  counters.clear();
  kept.clear();
  idle.clear();
}

}  // namespace

void MeasureAttacks(CollectingReporter& results, int calls) {
  try {
    MeasureNoRead(results, calls);
  } catch (const std::exception& error) {
    std::printf("attack noread: not measured: %s\n", error.what());
  }
  try {
    MeasureIdle(results, calls / 10);
  } catch (const std::exception& error) {
    std::printf("attack idle: not measured: %s\n", error.what());
  }
}

}  // namespace vpbc::bench
