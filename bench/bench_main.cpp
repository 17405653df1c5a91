// The benchmark suite: the raw baseline and the component's calls across
// processes in one run, then the summary table of figures and ratios.
//   vpbc_bench [Google Benchmark flags] [--memory-objects=N] [--no-paired]
//              [--idle-connections=N] [--no-slow] [--no-fair] [--no-attacks]
//     --memory-objects=0 and --idle-connections=0 skip those measurements;
//     --no-slow skips the slow calls (on one connection, and of 32 clients);
//     --no-fair skips the good client beside a flood; --no-attacks the good
//     client's latency under attack
//   vpbc_bench --profile=raw|raw-two-reads|get|GetCount|connect|raw-connect --profile-calls=N
//              [--profile-threads=T] [--profile-sched]
//     only N calls of one kind after a short warm-up, nothing measured: for
//     counting the instructions per call under a profiler
//     (scripts/bench-profile.sh), from the difference of two such runs;
//     on T threads, each with its own connection; --profile-sched prints
//     each thread's switches, migrations and CPU time per call, both sides.
// Each run works in a fresh runtime folder of its own, so it never meets
// another instance of the service.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Children.h"
#include "Suite.h"
#include "Summary.h"

int main(int argc, char** argv) {
  using namespace vpbc::bench;
  int memoryObjects = 100000;
  int idleConnections = 2000;
  bool paired = true;
  bool slow = true;
  bool fair = true;
  bool attacks = true;
  std::string profile;
  long profileCalls = 0;
  int profileThreads = 1;
  bool profileSched = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--memory-objects=", 17) == 0) {
      memoryObjects = std::atoi(argv[i] + 17);
    } else if (std::strncmp(argv[i], "--profile=", 10) == 0) {
      profile = argv[i] + 10;
    } else if (std::strncmp(argv[i], "--profile-calls=", 16) == 0) {
      profileCalls = std::atol(argv[i] + 16);
    } else if (std::strncmp(argv[i], "--profile-threads=", 18) == 0) {
      profileThreads = std::atoi(argv[i] + 18);
    } else if (std::strcmp(argv[i], "--profile-sched") == 0) {
      profileSched = true;
    } else if (std::strncmp(argv[i], "--idle-connections=", 19) == 0) {
      idleConnections = std::atoi(argv[i] + 19);
    } else if (std::strcmp(argv[i], "--no-paired") == 0) {
      paired = false;
    } else if (std::strcmp(argv[i], "--no-slow") == 0) {
      slow = false;
    } else if (std::strcmp(argv[i], "--no-fair") == 0) {
      fair = false;
    } else if (std::strcmp(argv[i], "--no-attacks") == 0) {
      attacks = false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  char folder[] = "/tmp/vpbc-bench.XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // Read by the runtime once, at its first use: set before any call.
  ::setenv("WIREX_RUNTIME_DIR", folder, 1);
  ::unsetenv("WIREX_TRANSPORT");

  int missed = 0;
  try {
    if (!profile.empty()) {
      const std::string rawSocket = std::string(folder) + "/raw.sock";
      RunProfileCalls(profile, profileCalls, rawSocket, profileThreads, profileSched);
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return 0;
    }
    CollectingReporter results;
    // First, while this process is fresh: its heap holds no freed memory yet
    // that the proxies could reuse unseen.
    if (memoryObjects > 0) MeasureMemory(results, memoryObjects);
    {
      const std::string rawSocket = std::string(folder) + "/raw.sock";
      const std::string rawTwoReadsSocket = std::string(folder) + "/raw-two-reads.sock";
      Child raw({VPBC_BENCH_SERVER, "--raw", rawSocket});
      Child rawTwoReads({VPBC_BENCH_SERVER, "--raw-two-reads", rawTwoReadsSocket});
      Child server({VPBC_BENCH_SERVER});
      std::vector<pid_t> servers{raw.Pid(), rawTwoReads.Pid(), server.Pid()};
      std::string capnpSocket;
#ifdef VPBC_BENCH_CAPNP_SERVER
      // Cap'n Proto's server for the connect rows against it, started with
      // the others so that it is placed as they are.
      std::unique_ptr<Child> capnp;
      if (paired) {
        capnpSocket = std::string(folder) + "/capnp.sock";
        capnp = std::make_unique<Child>(std::vector<std::string>{VPBC_BENCH_CAPNP_SERVER, capnpSocket, "6240"});
        servers.push_back(capnp->Pid());
      }
#endif
      RegisterRawBenchmarks(rawSocket, rawTwoReadsSocket);
      RegisterCallBenchmarks();
      benchmark::RunSpecifiedBenchmarks(&results);
      if (paired) MeasurePaired(results, rawSocket, rawTwoReadsSocket, servers, capnpSocket);
    }
    // Each with a server of its own, once the suite's server is gone.
    if (slow) MeasureSlowCalls(results, 8, 200);
    if (slow) MeasureSlowCalls(results, 32, 200);
    if (slow) MeasureBlockingClients(results, 32, 200);
    if (fair) MeasureFairness(results, 16, 200);
    if (idleConnections > 0) MeasureIdleConnections(results, idleConnections);
    if (attacks) MeasureAttacks(results, 2000);
    missed = PrintSummary(results);
    std::printf("\n%s\n", missed == 0 ? "every target met" : (std::to_string(missed) + " target(s) missed").c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vpbc_bench: %s\n", error.what());
    missed = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  benchmark::Shutdown();
  return missed < 0 ? 1 : 0;
}
