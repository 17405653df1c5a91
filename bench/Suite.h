#pragma once
// The benchmarks of the suite, registered by main once the children serve.

#include <sys/types.h>

#include <string>
#include <vector>

#include "Summary.h"

namespace vpbc::bench {

// The baselines over the raw servers' sockets: `rawSocket` reads each
// message whole with one read, `rawTwoReadsSocket` prefix and body.
void RegisterRawBenchmarks(const std::string& rawSocket, const std::string& rawTwoReadsSocket);
// The component's calls, to the bench server published in the runtime folder.
void RegisterCallBenchmarks();
// The raw exchange (both variants) and get in rotating phases: on 1 thread
// with the thread on one CPU and every server (`servers`: both raw ones and
// the bench server) on another ("paired/raw", "paired/raw_two_reads",
// "paired/get"), the same with all of them on one CPU ("paired/same_cpu/..."),
// and on 8 and 16 threads, each with its own connections, unpinned ("...
// /threads:N", with "paired/raw/evenness/threads:N" and ".../get/...": the
// fastest thread's phase over the slowest's). Each "<prefix>get/ratio[/
// threads:N]" holds the per-round ratios to the raw exchange. Then raw
// connect, one exchange and close against Connect and drop in rotating
// phases: "paired/raw_connect", "paired/connect", "paired/connect/ratio".
// Built with Cap'n Proto, and given its server's socket: the three kinds in
// rotation at both placements, Cap'n Proto's new client and first call the
// third ("paired/two_cpus/..." and "paired/same_cpu/...": "raw_connect",
// "connect", "capnp_connect", "connect/capnp_ratio", Connect over Cap'n
// Proto per round).
void MeasurePaired(CollectingReporter& results, const std::string& rawSocket, const std::string& rawTwoReadsSocket,
                   const std::vector<pid_t>& servers, const std::string& capnpSocket = "");
// Starts a bench server whose get takes `slowMs`, and has `calls` threads
// call get once each, at once, on one connection; the time until all are
// answered, best of a few rounds, is "slow/concurrent_on_one_connection" (for
// 8 calls; "slow/concurrent_on_one_connection/calls:N" for N).
void MeasureSlowCalls(CollectingReporter& results, int calls, int slowMs);
// Starts a bench server; a good client's cycle (Connect, get, GetCount,
// drop), `cycles` times quiet and as many while `links` bare links pipeline
// requests and read the replies: "fair/quiet/median", "/p99", "/max", the
// same under "fair/flood/", and the flood's rate "fair/flood/replies".
void MeasureFairness(CollectingReporter& results, int links, int cycles);
// Starts a bench server whose get takes `slowMs` (and one with 2 workers);
// `clients` connections call get once each, at once: the time until all are
// answered, best of a few rounds, "blocking/own_connections" (and
// "blocking/own_connections/workers:2").
void MeasureBlockingClients(CollectingReporter& results, int clients, int slowMs);
// Starts a bench server and opens `count` connections to it that then stay
// idle: the server's threads ("idle/threads", counter "threads") and its
// memory per connection ("idle/memory", counter "bytes_per_connection":
// VmRSS and, system-wide, kernel stacks and slab), beside the server's
// workers + 4 ("idle/threads", counter "allowed").
void MeasureIdleConnections(CollectingReporter& results, int count);
// A good client's latency while a server is attacked, against the quiet
// server in the same run (attack_bench.cpp): `calls` GetCounts during a peer
// that reads no replies ("attack/quiet", "attack/noread"), and a tenth as
// many new clients while idle clients fill the server ("attack/quiet_connect",
// "attack/idle"); each "/median", "/p99" and "/max", in seconds.
void MeasureAttacks(CollectingReporter& results, int calls);
// Starts the server child that `kind` needs ("raw", "raw-two-reads", "get",
// "GetCount", "connect": Connect, handshake and drop, or "raw-connect": raw
// connect, one exchange and close), makes 100 calls of that kind on each of
// `threads` threads (each with its own connection), then `calls` more each,
// and stops it. With `sched`, prints each thread's switches, migrations and
// CPU time per call over those `calls`, of this process and the server.
// Throws std::invalid_argument for an unknown kind.
void RunProfileCalls(const std::string& kind, long calls, const std::string& rawSocket, int threads = 1,
                     bool sched = false);
// Starts a bench server that hands out a fresh counter per get, makes
// `count` live counter stubs on one connection and as many live proxies in
// this process, and reads both processes' resident memory around that.
// Figures: "memory/stubs" (counter bytes_per_stub), "memory/proxies"
// (counter bytes_per_proxy). Runs on the main thread.
void MeasureMemory(CollectingReporter& results, int count);

}  // namespace vpbc::bench
