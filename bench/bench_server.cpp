// The server child of the benchmarks.
//   vpbc_bench_server            publishes an IServer whose get hands out one
//                                shared counter
//   vpbc_bench_server --fresh N  hands out N distinct counters, made before it
//                                serves, one per get (then the shared one), so
//                                that N gets make N live stubs
//   vpbc_bench_server --slow-ms N  each get takes N ms (sleeping) before it
//                                answers, as a slow implementation would
//   vpbc_bench_server --raw PATH serves the raw baseline exchange on PATH,
//                                reading each message whole with one read
//   vpbc_bench_server --raw-two-reads PATH  the same, reading each message as
//                                its length prefix, then its body
// Writes a line to fd 3 once it serves; serves until SIGTERM or SIGINT.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RawExchange.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;

class Counter final : public ICounterServer {
 public:
  std::int64_t GetCount() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<std::int64_t> count_{0};
};

class BenchServer final : public IServer {
 public:
  BenchServer(std::size_t fresh, int slowMs) : shared_(std::make_shared<Counter>()), slowMs_(slowMs) {
    fresh_.reserve(fresh);
    for (std::size_t i = 0; i < fresh; ++i) fresh_.push_back(std::make_shared<Counter>());
  }

  // Called by the runtime's connection threads, possibly at once.
  std::shared_ptr<ICounterServer> get() override {
    if (slowMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs_));
    const std::size_t next = next_.fetch_add(1, std::memory_order_relaxed);
    if (next < fresh_.size()) return fresh_[next];
    return shared_;
  }

  static void Publish(std::shared_ptr<IServer> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::shared_ptr<Counter> shared_;
  std::vector<std::shared_ptr<Counter>> fresh_;
  const int slowMs_;
  std::atomic<std::size_t> next_{0};
};

int Usage() {
  std::fprintf(stderr, "usage: vpbc_bench_server [--fresh N] [--slow-ms N] | --raw PATH | --raw-two-reads PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t fresh = 0;
  int slowMs = 0;
  std::string raw;
  auto reads = vpbc::bench::RawReads::kOne;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fresh" && i + 1 < argc) {
      fresh = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--slow-ms" && i + 1 < argc) {
      slowMs = std::atoi(argv[++i]);
    } else if ((arg == "--raw" || arg == "--raw-two-reads") && i + 1 < argc) {
      raw = argv[++i];
      if (arg == "--raw-two-reads") reads = vpbc::bench::RawReads::kTwo;
    } else {
      return Usage();
    }
  }
  try {
    if (!raw.empty()) vpbc::bench::ServeRaw(raw, 3, reads);

    // Blocked before any thread starts, so that every thread inherits the
    // mask and only sigwait below takes the stop signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    BenchServer::Publish(std::make_shared<BenchServer>(fresh, slowMs));
    if (::write(3, "ready\n", 6) != 6) return 1;
    ::close(3);
    int signal = 0;
    sigwait(&stop, &signal);
    BenchServer::Withdraw();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vpbc_bench_server: %s\n", error.what());
    return 1;
  }
  return 0;
}
