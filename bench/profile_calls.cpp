// Calls for a profiler: a fixed number of one kind of call, so that the
// difference of two runs with different numbers is the cost of the calls
// alone, start-up and teardown cancelled out. Optionally on several threads
// (each with a connection of its own), and with the scheduler's counts of
// every thread of both processes over the calls (after the warm-up).

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Children.h"
#include "RawExchange.h"
#include "Suite.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc::bench {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;

namespace {

// One thread's counts in /proc/<pid>/task/<tid>/sched.
struct SchedCounts {
  double voluntary = 0;    // it blocked: each is a wake-up later
  double involuntary = 0;  // preempted
  double migrations = 0;
  double runMs = 0;
  std::string waitsIn;  // the system call it is in now (its number), "running" when in none
};

using SchedSnapshot = std::map<long, SchedCounts>;

SchedSnapshot Snapshot(pid_t pid) {
  SchedSnapshot snapshot;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    SchedCounts counts;
    std::ifstream sched(task.path() / "sched");
    std::string line;
    while (std::getline(sched, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(name.find_last_not_of(' ') + 1);
      const double value = std::atof(line.c_str() + colon + 1);
      if (name == "nr_voluntary_switches") counts.voluntary = value;
      if (name == "nr_involuntary_switches") counts.involuntary = value;
      if (name == "se.nr_migrations") counts.migrations = value;
      if (name == "se.sum_exec_runtime") counts.runMs = value;
    }
    std::ifstream syscall(task.path() / "syscall");
    std::getline(syscall, counts.waitsIn);
    counts.waitsIn = counts.waitsIn.substr(0, counts.waitsIn.find(' '));
    snapshot[std::stol(task.path().filename().string())] = counts;
  }
  return snapshot;
}

// Per call, for each thread that did anything: what it did between the two
// snapshots (new threads counted from zero).
void PrintSched(const char* who, const SchedSnapshot& before, const SchedSnapshot& after, double calls) {
  std::printf("%s: per call, each thread that ran (voluntary switches, involuntary, migrations, CPU us; in syscall)\n",
              who);
  SchedCounts total;
  for (const auto& [tid, now] : after) {
    const auto was = before.find(tid);
    const SchedCounts zero;
    const SchedCounts& then = was == before.end() ? zero : was->second;
    const SchedCounts d{now.voluntary - then.voluntary, now.involuntary - then.involuntary,
                        now.migrations - then.migrations, now.runMs - then.runMs, now.waitsIn};
    total.voluntary += d.voluntary;
    total.involuntary += d.involuntary;
    total.migrations += d.migrations;
    total.runMs += d.runMs;
    if (d.voluntary + d.involuntary + d.migrations == 0) continue;
    std::printf("  %7ld  %7.3f %7.3f %7.3f %8.2f  %s\n", tid, d.voluntary / calls, d.involuntary / calls,
                d.migrations / calls, d.runMs * 1e3 / calls, d.waitsIn.c_str());
  }
  std::printf("  %7s  %7.3f %7.3f %7.3f %8.2f\n", "all", total.voluntary / calls, total.involuntary / calls,
              total.migrations / calls, total.runMs * 1e3 / calls);
}

// User and system CPU time of a whole process so far, in ms (/proc/<pid>/stat).
std::pair<double, double> ProcessTimes(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0;
  double system = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::atof(field.c_str());
    if (index == 15) system = std::atof(field.c_str());
  }
  const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user * tick, system * tick};
}

// Runs `warmUp` then `calls` of `call(thread)` on each of `threads` threads;
// with `sched`, prints the scheduler's counts of this process and `server`
// over the calls after the warm-up, taken while the calling threads live.
template <typename Call>
void RunThreads(int threads, long warmUp, long calls, bool sched, pid_t server, Call call) {
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;     // 0: warm-up, 1: calls, 2: end; the main thread moves it
  int arrived = 0;  // threads done with the current step
  std::vector<std::thread> running;
  const auto await = [&](int next) {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait(lock, [&] { return step >= next; });
  };
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (long i = 0; i < warmUp; ++i) call(t);
      await(1);
      for (long i = 0; i < calls; ++i) call(t);
      await(2);
    });
  }
  const auto advance = [&](int target) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return arrived == threads * target; });
  };
  const auto release = [&](int next) {
    std::lock_guard<std::mutex> lock(mutex);
    step = next;
    changed.notify_all();
  };
  advance(1);
  const SchedSnapshot clientBefore = sched ? Snapshot(::getpid()) : SchedSnapshot{};
  const SchedSnapshot serverBefore = sched ? Snapshot(server) : SchedSnapshot{};
  const auto clientTimes = ProcessTimes(::getpid());
  const auto serverTimes = ProcessTimes(server);
  const auto started = std::chrono::steady_clock::now();
  release(1);
  advance(2);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (sched) {
    const SchedSnapshot serverAfter = Snapshot(server);
    const SchedSnapshot clientAfter = Snapshot(::getpid());
    const auto clientNow = ProcessTimes(::getpid());
    const auto serverNow = ProcessTimes(server);
    const double total = static_cast<double>(calls) * threads;
    PrintSched("client", clientBefore, clientAfter, total);
    PrintSched("server", serverBefore, serverAfter, total);
    std::printf("CPU us per call, user + system: client %.2f + %.2f, server %.2f + %.2f\n",
                (clientNow.first - clientTimes.first) * 1e3 / total,
                (clientNow.second - clientTimes.second) * 1e3 / total,
                (serverNow.first - serverTimes.first) * 1e3 / total,
                (serverNow.second - serverTimes.second) * 1e3 / total);
  }
  std::printf("%.0f calls/s over %d thread(s)\n", static_cast<double>(calls) * threads / seconds, threads);
  release(2);
  for (auto& thread : running) thread.join();
}

}  // namespace

void RunProfileCalls(const std::string& kind, long calls, const std::string& rawSocket, int threads, bool sched) {
  constexpr long kWarmUp = 100;
  if (threads < 1) threads = 1;
  if (kind == "raw" || kind == "raw-two-reads") {
    const bool two = kind == "raw-two-reads";
    Child child({VPBC_BENCH_SERVER, two ? "--raw-two-reads" : "--raw", rawSocket});
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int t = 0; t < threads; ++t)
      clients.push_back(std::make_unique<RawClient>(rawSocket, two ? RawReads::kTwo : RawReads::kOne));
    RunThreads(threads, kWarmUp, calls, sched, child.Pid(), [&](int t) {
      if (!clients[static_cast<std::size_t>(t)]->Call()) throw std::runtime_error("the raw server is gone");
    });
    return;
  }
  if (kind == "raw-connect") {
    Child child({VPBC_BENCH_SERVER, "--raw", rawSocket});
    RunThreads(threads, kWarmUp, calls, sched, child.Pid(), [&](int) {
      if (!RawClient(rawSocket, RawReads::kOne).Call()) throw std::runtime_error("the raw server is gone");
    });
    return;
  }
  if (kind != "get" && kind != "GetCount" && kind != "connect") {
    throw std::invalid_argument("unknown kind of call: " + kind);
  }
  Child child({VPBC_BENCH_SERVER});
  if (kind == "connect") {
    // Connect, handshake, and the drop with its release and close.
    RunThreads(threads, kWarmUp, calls, sched, child.Pid(), [&](int) {
      if (IServer::Connect() == nullptr) throw std::runtime_error("Connect returned no server");
    });
    return;
  }
  {
    std::vector<std::shared_ptr<IServer>> servers;
    std::vector<std::shared_ptr<ICounterServer>> kept;
    for (int t = 0; t < threads; ++t) {
      servers.push_back(IServer::Connect());
      if (!servers.back()) throw std::runtime_error("Connect returned no server");
      kept.push_back(servers.back()->get());
      if (!kept.back()) throw std::runtime_error("get returned no counter");
    }
    RunThreads(threads, kWarmUp, calls, sched, child.Pid(), [&](int t) {
      const auto i = static_cast<std::size_t>(t);
      if (kind == "get" ? servers[i]->get() == nullptr : kept[i]->GetCount() < 0)
        throw std::runtime_error("a call failed");
    });
  }
}

}  // namespace vpbc::bench
