#pragma once
// The benchmarks of the suite, registered by main once the children serve.

#include <sys/types.h>

#include <string>

#include "Summary.h"

namespace vpbc::bench {

// The baseline over the raw server's socket at `rawSocket`.
void RegisterRawBenchmarks(const std::string& rawSocket);
// The component's calls, to the bench server published in the runtime folder.
void RegisterCallBenchmarks();
// The raw exchange and get in alternating phases, on 1 and on 16 threads
// (each with its own connections). The one thread and both servers (the raw
// one, `rawServer`, and the bench server, `server`) are pinned to two CPUs
// meanwhile. Figures: "paired/raw", "paired/get", and both with "/threads:16".
void MeasurePaired(CollectingReporter& results, const std::string& rawSocket, pid_t rawServer, pid_t server);
// Starts the server child that `kind` needs ("raw", "get" or "GetCount"),
// makes 100 calls of that kind, then `calls` more, and stops it. Throws
// std::invalid_argument for an unknown kind.
void RunProfileCalls(const std::string& kind, long calls, const std::string& rawSocket);
// Starts a bench server that hands out a fresh counter per get, makes
// `count` live counter stubs on one connection and as many live proxies in
// this process, and reads both processes' resident memory around that.
// Figures: "memory/stubs" (counter bytes_per_stub), "memory/proxies"
// (counter bytes_per_proxy). Runs on the main thread.
void MeasureMemory(CollectingReporter& results, int count);

}  // namespace vpbc::bench
