// Paired figures: the raw exchange (read whole, and read as prefix and body)
// and the component's get in rotating short phases on the same threads, so
// that all meet the same state of the machine (which other work shares)
// within milliseconds of each other. Each phase ends at a barrier of all
// threads; a phase's time is the time between two barriers, as thread 0
// sees it. The same for Connect against the raw connect, on one thread.

#include <algorithm>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RawExchange.h"
#include "Suite.h"
#ifdef VPBC_BENCH_CAPNP_SERVER
#include "CapnpClient.h"
#endif
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc::bench {
namespace {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;
using Clock = std::chrono::steady_clock;

#ifdef VPBC_BENCH_CAPNP_SERVER
// What Cap'n Proto's server answers its getCount with (given on its command line).
constexpr std::int64_t kCapnpCount = 6240;
#endif

class Barrier {
 public:
  explicit Barrier(std::size_t count) : count_(count) {}
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t generation = generation_;
    if (++waiting_ == count_) {
      waiting_ = 0;
      ++generation_;
      wake_.notify_all();
      return;
    }
    wake_.wait(lock, [&] { return generation != generation_; });
  }

 private:
  const std::size_t count_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t waiting_ = 0;
  std::size_t generation_ = 0;
};

// What one thread calls with: its own raw connection, its own connection to
// the bench server and a counter it keeps, so each get finds the live proxy.
struct Caller {
  std::unique_ptr<RawClient> raw;
  std::unique_ptr<RawClient> rawTwoReads;
  std::shared_ptr<IServer> server;
  std::shared_ptr<ICounterServer> kept;
};

bool RawPhase(RawClient& raw, std::size_t calls) {
  for (std::size_t i = 0; i < calls; ++i) {
    if (!raw.Call()) return false;
  }
  return true;
}

bool GetPhase(Caller& caller, std::size_t calls, std::string& failure, std::mutex& failureMutex) {
  try {
    for (std::size_t i = 0; i < calls; ++i) {
      if (!caller.server->get()) return false;
    }
    return true;
  } catch (const std::exception& error) {
    std::lock_guard<std::mutex> lock(failureMutex);
    failure = error.what();
    return false;
  }
}

// Sets the CPUs of every thread of a process (threads it starts later
// inherit them from their starter).
void SetProcessCpus(pid_t pid, const cpu_set_t& cpus) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ::sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof cpus, &cpus);
  }
}

// Idle time of each CPU so far, from /proc/stat (in its clock ticks).
std::map<int, unsigned long long> IdleTicks() {
  std::map<int, unsigned long long> idle;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    int cpu = 0;
    unsigned long long user = 0, nice = 0, system = 0, idleTicks = 0;
    if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idleTicks) == 5)
      idle[cpu] = idleTicks;
  }
  return idle;
}

// The CPUs of `allowed`, the idlest over the last 300 ms first: the machine
// may be shared, and a pinned measurement should meet as little of the rest
// as it can.
std::vector<int> IdlestFirst(std::vector<int> allowed) {
  const auto before = IdleTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto after = IdleTicks();
  const auto idle = [&](int cpu) {
    const auto was = before.find(cpu);
    const auto is = after.find(cpu);
    return was == before.end() || is == after.end() ? 0ULL : is->second - was->second;
  };
  std::stable_sort(allowed.begin(), allowed.end(), [&](int a, int b) { return idle(a) > idle(b); });
  return allowed;
}

// Where the calling threads and the servers' threads run during a measurement.
enum class Placement {
  kFree,     // where the system puts them, on the CPUs this process may use
  kTwoCpus,  // the caller on one CPU, every server thread on another
  kSameCpu,  // the caller and every server thread on one CPU
};

// While it lives, this thread and every thread of the server children run
// as `placement` says, on the idlest CPUs, the same for all servers; then
// all go back to the CPUs they had. Placement then differs in nothing
// between the raw server and the bench server, and what is left of the
// ratio is the code.
class Pinning {
 public:
  Pinning(std::vector<pid_t> servers, Placement placement) : servers_(std::move(servers)) {
    ::sched_getaffinity(0, sizeof all_, &all_);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) allowed.push_back(cpu);
    }
    if (placement == Placement::kFree || allowed.size() < 2) return;
    allowed = IdlestFirst(std::move(allowed));
    cpu_set_t client;
    cpu_set_t server;
    CPU_ZERO(&client);
    CPU_ZERO(&server);
    CPU_SET(allowed[0], &client);
    CPU_SET(placement == Placement::kSameCpu ? allowed[0] : allowed[1], &server);
    ::sched_setaffinity(0, sizeof client, &client);
    for (const pid_t pid : servers_) SetProcessCpus(pid, server);
    pinned_ = true;
  }
  ~Pinning() {
    if (!pinned_) return;
    ::sched_setaffinity(0, sizeof all_, &all_);
    for (const pid_t pid : servers_) SetProcessCpus(pid, all_);
  }
  Pinning(const Pinning&) = delete;
  Pinning& operator=(const Pinning&) = delete;

 private:
  std::vector<pid_t> servers_;
  cpu_set_t all_;
  bool pinned_ = false;
};

// Per round, ours against the baseline of the same round: for one thread the
// time per call (get / raw), for many the calls per second (raw time / get
// time). The median of these is what the paired targets are judged on.
std::vector<double> RoundRatios(const std::vector<double>& ours, const std::vector<double>& baseline, bool rate) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < ours.size() && round < baseline.size(); ++round) {
    if (ours[round] > 0 && baseline[round] > 0)
      ratios.push_back(rate ? baseline[round] / ours[round] : ours[round] / baseline[round]);
  }
  return ratios;
}

void MeasurePair(CollectingReporter& results, const std::string& rawSocket, const std::string& rawTwoReadsSocket,
                 std::size_t threads, std::size_t callsPerPhase, std::size_t rounds, Placement placement,
                 const std::string& prefix, const std::vector<pid_t>& servers) {
  std::vector<Caller> callers(threads);
  for (Caller& caller : callers) {
    caller.raw = std::make_unique<RawClient>(rawSocket, RawReads::kOne);
    caller.rawTwoReads = std::make_unique<RawClient>(rawTwoReadsSocket, RawReads::kTwo);
    caller.server = IServer::Connect();
    if (!caller.server) throw std::runtime_error("Connect returned no server");
    caller.kept = caller.server->get();
    if (!caller.kept) throw std::runtime_error("get returned no counter");
  }
  // After the connections exist: the servers' threads for them are new.
  const Pinning pinning(servers, placement);
  Barrier barrier(threads);
  constexpr std::size_t kKinds = 3;  // raw, raw with two reads, get
  std::vector<double> phases[kKinds];
  // Each thread's own time to its last call of each phase, by kind, round
  // and thread: how evenly the server serves its connections.
  std::vector<double> own[kKinds];
  for (auto& times : own) times.assign(rounds * threads, 0.0);
  std::mutex failureMutex;
  std::string failure;
  const auto run = [&](std::size_t index) {
    Caller& caller = callers[index];
    bool ok = true;
    for (std::size_t round = 0; round < rounds; ++round) {
      // The order rotates, so that no kind always follows the same other.
      barrier.Wait();
      for (std::size_t position = 0; position < kKinds; ++position) {
        const std::size_t kind = (position + round) % kKinds;
        const auto start = Clock::now();
        if (kind == 0) ok = ok && RawPhase(*caller.raw, callsPerPhase);
        if (kind == 1) ok = ok && RawPhase(*caller.rawTwoReads, callsPerPhase);
        if (kind == 2) ok = ok && GetPhase(caller, callsPerPhase, failure, failureMutex);
        own[kind][round * threads + index] = std::chrono::duration<double>(Clock::now() - start).count();
        barrier.Wait();
        if (index == 0) phases[kind].push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
    }
    if (!ok) {
      std::lock_guard<std::mutex> lock(failureMutex);
      if (failure.empty()) failure = "a call failed";
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < threads; ++i) workers.emplace_back(run, i);
  run(0);
  for (auto& worker : workers) worker.join();
  if (!failure.empty()) throw std::runtime_error(failure);

  // Per call for one thread; calls per second over all threads.
  const double calls = static_cast<double>(callsPerPhase);
  const auto add = [&](const std::string& key, const std::vector<double>& times) {
    std::vector<double> seconds;
    std::vector<double> rates;
    for (const double phase : times) {
      seconds.push_back(phase / calls);
      rates.push_back(static_cast<double>(threads) * calls / phase);
    }
    results.Add(key, std::move(seconds), std::move(rates));
  };
  const std::string suffix = threads > 1 ? "/threads:" + std::to_string(threads) : "";
  add(prefix + "raw" + suffix, phases[0]);
  add(prefix + "raw_two_reads" + suffix, phases[1]);
  add(prefix + "get" + suffix, phases[2]);
  results.Add(prefix + "get/ratio" + suffix, RoundRatios(phases[2], phases[0], threads > 1));
  if (threads == 1) return;
  // Fairness: per round, the fastest thread's time over the slowest's (1 is
  // every connection served alike; each thread makes the same calls, so an
  // unfair server also lowers the calls per second above).
  for (std::size_t kind : {std::size_t{0}, std::size_t{2}}) {
    std::vector<double> evenness;
    for (std::size_t round = 0; round < rounds; ++round) {
      const auto first = own[kind].begin() + static_cast<std::ptrdiff_t>(round * threads);
      const auto [fastest, slowest] = std::minmax_element(first, first + static_cast<std::ptrdiff_t>(threads));
      if (*slowest > 0) evenness.push_back(*fastest / *slowest);
    }
    results.Add(prefix + (kind == 0 ? "raw" : "get") + "/evenness" + suffix, std::move(evenness));
  }
}

// Connect against the raw connect in rotating phases of `perPhase` each:
// the raw client's socket connect, the raw server's accept and its thread
// for the connection, one exchange and the close, against Connect (socket
// connect, hello, handshake) and the drop of the proxy with its release.
void MeasureConnect(CollectingReporter& results, const std::string& rawSocket, std::size_t perPhase,
                    std::size_t rounds) {
  std::vector<double> phases[2];
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t position = 0; position < 2; ++position) {
      const std::size_t kind = (position + round) % 2;
      const auto start = Clock::now();
      for (std::size_t i = 0; i < perPhase; ++i) {
        if (kind == 0) {
          if (!RawClient(rawSocket, RawReads::kOne).Call()) throw std::runtime_error("the raw server is gone");
        } else if (!IServer::Connect()) {
          throw std::runtime_error("Connect returned no server");
        }
      }
      phases[kind].push_back(std::chrono::duration<double>(Clock::now() - start).count() /
                             static_cast<double>(perPhase));
    }
  }
  results.Add("paired/connect/ratio", RoundRatios(phases[1], phases[0], false));
  results.Add("paired/raw_connect", std::move(phases[0]));
  results.Add("paired/connect", std::move(phases[1]));
}

#ifdef VPBC_BENCH_CAPNP_SERVER
// Connect against the raw connect and Cap'n Proto's new client and first
// call (a new EzRpcClient, its bootstrap capability, one call, its end), in
// rotating phases of `perPhase` each, at `placement`: the same three servers
// (the raw one, the bench server, Cap'n Proto's) placed alike.
void MeasureConnectAgainstCapnp(CollectingReporter& results, const std::string& rawSocket,
                                const std::string& capnpSocket, std::size_t perPhase, std::size_t rounds,
                                Placement placement, const std::string& prefix, const std::vector<pid_t>& servers) {
  Pinning pinning(servers, placement);
  std::vector<double> phases[3];
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t position = 0; position < 3; ++position) {
      const std::size_t kind = (position + round) % 3;
      const auto start = Clock::now();
      for (std::size_t i = 0; i < perPhase; ++i) {
        if (kind == 0) {
          if (!RawClient(rawSocket, RawReads::kOne).Call()) throw std::runtime_error("the raw server is gone");
        } else if (kind == 1) {
          if (!IServer::Connect()) throw std::runtime_error("Connect returned no server");
        } else if (!CapnpNewClientAndFirstCall(capnpSocket, kCapnpCount)) {
          throw std::runtime_error("Cap'n Proto's call failed");
        }
      }
      phases[kind].push_back(std::chrono::duration<double>(Clock::now() - start).count() /
                             static_cast<double>(perPhase));
    }
  }
  results.Add(prefix + "connect/capnp_ratio", RoundRatios(phases[1], phases[2], false));
  results.Add(prefix + "raw_connect", std::move(phases[0]));
  results.Add(prefix + "connect", std::move(phases[1]));
  results.Add(prefix + "capnp_connect", std::move(phases[2]));
}
#endif

}  // namespace

void MeasurePaired(CollectingReporter& results, const std::string& rawSocket, const std::string& rawTwoReadsSocket,
                   const std::vector<pid_t>& servers, const std::string& capnpSocket) {
  struct Run {
    std::size_t threads, callsPerPhase, rounds;
    Placement placement;
    const char* prefix;
  };
  for (const Run& run : {Run{1, 50, 400, Placement::kTwoCpus, "paired/"},
                         Run{1, 50, 400, Placement::kSameCpu, "paired/same_cpu/"},
                         Run{8, 200, 100, Placement::kFree, "paired/"}, Run{16, 200, 100, Placement::kFree, "paired/"}}) {
    try {
      MeasurePair(results, rawSocket, rawTwoReadsSocket, run.threads, run.callsPerPhase, run.rounds, run.placement,
                  run.prefix, servers);
    } catch (const std::exception& error) {
      std::printf("paired, %zu thread(s): not measured: %s\n", run.threads, error.what());
    }
  }
  try {
    MeasureConnect(results, rawSocket, 20, 100);
  } catch (const std::exception& error) {
    std::printf("paired connect: not measured: %s\n", error.what());
  }
#ifdef VPBC_BENCH_CAPNP_SERVER
  for (const auto& [placement, prefix] : {std::pair{Placement::kTwoCpus, "paired/two_cpus/"},
                                          std::pair{Placement::kSameCpu, "paired/same_cpu/"}}) {
    try {
      MeasureConnectAgainstCapnp(results, rawSocket, capnpSocket, 20, 100, placement, prefix, servers);
    } catch (const std::exception& error) {
      std::printf("paired connect against Cap'n Proto: not measured: %s\n", error.what());
    }
  }
#else
  (void)capnpSocket;
#endif
}

}  // namespace vpbc::bench
