// Idle connections: what a server pays for connections that stay open and
// send nothing. This process opens them (each a real Connect with its
// handshake, the proxy kept); the server child's threads are counted in
// /proc/<pid>/task and its memory read before and after, with the kernel's
// thread stacks and slab (system-wide, so other work on the machine shows in
// them too).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Children.h"
#include "Suite.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc::bench {
namespace {

using brix::iface::vexoprinterbillingcounter::IServer;

std::size_t Threads(pid_t pid) {
  std::size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++n;
  return n;
}

// A /proc/meminfo figure in bytes (0 when missing).
std::size_t MemInfo(const std::string& name) {
  std::ifstream meminfo("/proc/meminfo");
  std::string word;
  while (meminfo >> word) {
    if (word == name + ":") {
      std::size_t kib = 0;
      meminfo >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// The server's workers, as the runtime takes WIREX_SERVER_THREADS (default:
// the CPUs, at least 2, at most 64).
std::size_t Workers() {
  if (const char* value = std::getenv("WIREX_SERVER_THREADS"); value != nullptr && *value != '\0') {
    return static_cast<std::size_t>(std::clamp(std::atoi(value), 1, 64));
  }
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 64);
}

// Room for `count` more descriptors here and in the child that inherits it.
void RaiseDescriptorLimit(int count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(count) + 256;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

void MeasureIdleConnections(CollectingReporter& results, int count) {
  try {
    RaiseDescriptorLimit(count);
    Child child({VPBC_BENCH_SERVER});
    const pid_t pid = child.Pid();
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    settle();
    const std::size_t threadsBefore = Threads(pid);
    const std::size_t rssBefore = ResidentBytes(pid);
    const std::size_t stacksBefore = MemInfo("KernelStack");
    const std::size_t slabBefore = MemInfo("Slab");
    std::vector<std::shared_ptr<IServer>> connections;
    connections.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      connections.push_back(IServer::Connect());
      if (!connections.back()) throw std::runtime_error("Connect returned no server");
    }
    settle();
    const std::size_t threadsAfter = Threads(pid);
    const std::size_t rssAfter = ResidentBytes(pid);
    const std::size_t stacksAfter = MemInfo("KernelStack");
    const std::size_t slabAfter = MemInfo("Slab");
    const auto grown = [](std::size_t before, std::size_t after) { return after > before ? after - before : 0; };
    const double perConnection =
        static_cast<double>(grown(rssBefore, rssAfter) + grown(stacksBefore, stacksAfter) + grown(slabBefore, slabAfter)) /
        count;
    const double allowed = static_cast<double>(Workers() + 4);
    results.Add("idle/threads", {0.0}, {},
                {{"threads", static_cast<double>(threadsAfter)}, {"allowed", allowed}, {"connections", count}});
    results.Add("idle/memory", {0.0}, {}, {{"bytes_per_connection", perConnection}, {"connections", count}});
    std::printf("idle: %d connections: server threads %zu -> %zu (workers + 4 = %.0f); server VmRSS %zu -> %zu KiB;"
                " system KernelStack %zu -> %zu KiB, Slab %zu -> %zu KiB\n",
                count, threadsBefore, threadsAfter, allowed, rssBefore / 1024, rssAfter / 1024, stacksBefore / 1024,
                stacksAfter / 1024, slabBefore / 1024, slabAfter / 1024);
  } catch (const std::exception& error) {
    std::printf("idle connections: not measured: %s\n", error.what());
  }
}

}  // namespace vpbc::bench
