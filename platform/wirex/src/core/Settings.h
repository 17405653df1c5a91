#pragma once
// The runtime layer's settings, taken from the process environment:
//   WIREX_RUNTIME_DIR      folder of the service sockets (an absolute path);
//                          default $XDG_RUNTIME_DIR/wirex, else /tmp/wirex-<uid>
//   WIREX_TRANSPORT        "inprocess": publish and connect in this process only;
//                          "socket" (the default): between processes too
//   WIREX_MAX_FRAME_BYTES  largest frame body accepted (default 4 MiB, kept
//                          within [64, 1 GiB])
//   WIREX_MAX_STUBS        most stubs one connection may hold (default 100000,
//                          kept within [1, 16777216])
//   WIREX_MAX_CALLS        most calls waiting on one connection (default 1024,
//                          kept within [1, 1048576])
//   WIREX_MAX_LANES        most data connections of one client connection,
//                          its first included (default 32, kept within
//                          [1, 256])
//   WIREX_CONNECT_TIMEOUT_MS  how long a connect waits for the server to take
//                          the connection and answer the hello (default
//                          10000, kept within [1, 600000]); it bounds the
//                          handshake call too; on a server, how long a peer
//                          may take for its hello or any frame
//   WIREX_CALL_TIMEOUT_MS  how long a call waits for its reply (default
//                          60000, kept within [1, 600000]; 0: no bound)
//   WIREX_SERVER_THREADS   a server's worker threads (default the number of
//                          CPUs, kept within [2, 64])
//   WIREX_MAX_CONNECTIONS  a server's socket connections at once (default
//                          4096, kept within [1, 1048576])
//   WIREX_MAX_PENDING_BYTES  bytes of unfinished frames a server holds for
//                          all its peers together (default 64 MiB, kept
//                          within [65536, 1 GiB]; never below one largest
//                          frame)
//   WIREX_LOG_CALLS        any non-empty value: a trace record per call a
//                          server end receives
//   WIREX_LOG_CONNECTIONS  any non-empty value: an information entry when a
//                          server takes a data connection and when it closes
//   WIREX_MAX_SERVER_THREADS  the most worker threads a server grows to while
//                          calls block (default 128, kept within
//                          [WIREX_SERVER_THREADS, 1024])
// An unset or empty variable means the value set from code
// (SetRuntimeSettings), else its default. A value that cannot be used gives
// the default (or the nearest bound) and one warning log entry.

#include <cstddef>
#include <string>

#include "brix/corekit/wirex/RuntimeSettings.h"
#include "core/Internal.h"

namespace brix::corekit::wirex {

struct WIREX_INTERNAL_API Settings {
  static constexpr std::size_t kDefaultMaxFrameBytes = std::size_t{4} << 20;
  static constexpr std::size_t kMinFrameBytes = 64;
  static constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 30;
  static constexpr std::size_t kDefaultMaxStubs = 100000;
  static constexpr std::size_t kMaxMaxStubs = std::size_t{1} << 24;
  static constexpr std::size_t kDefaultMaxCalls = 1024;
  static constexpr std::size_t kMaxMaxCalls = std::size_t{1} << 20;
  // A server admits this many (LaneGroup::kMaxSessions): the threads of a
  // busy client beyond it wait for a free lane.
  static constexpr std::size_t kDefaultMaxLanes = 32;
  static constexpr std::size_t kMaxMaxLanes = 256;
  static constexpr int kDefaultConnectTimeoutMs = 10000;
  static constexpr int kMaxConnectTimeoutMs = 600000;
  // A stopped server must not hold its clients for ever, yet passing the
  // bound closes the connection and every reference on it. So the default
  // lies far above any call of a working server (an implementation that
  // waits on a device takes seconds), above the connect bound, and still
  // lets the client of a stopped server go on within a minute.
  static constexpr int kDefaultCallTimeoutMs = 60000;
  static constexpr int kMaxCallTimeoutMs = 600000;
  static constexpr std::size_t kMinServerThreads = 2;
  static constexpr std::size_t kMaxServerThreads = 64;
  static constexpr std::size_t kDefaultMaxConnections = 4096;
  static constexpr std::size_t kMaxMaxConnections = std::size_t{1} << 20;
  static constexpr std::size_t kDefaultMaxPendingBytes = std::size_t{64} << 20;
  static constexpr std::size_t kMinPendingBytes = 65536;
  static constexpr std::size_t kMaxPendingBytes = std::size_t{1} << 30;

  // The number of CPUs, kept within [kMinServerThreads, kMaxServerThreads].
  static std::size_t DefaultServerThreads();

  std::string runtimeDir;
  bool inprocessOnly = false;
  std::size_t maxFrameBytes = kDefaultMaxFrameBytes;
  std::size_t maxStubsPerConnection = kDefaultMaxStubs;
  std::size_t maxCallsInFlight = kDefaultMaxCalls;
  std::size_t maxLanes = kDefaultMaxLanes;
  int connectTimeoutMs = kDefaultConnectTimeoutMs;
  int callTimeoutMs = kDefaultCallTimeoutMs;  // 0: calls wait without bound
  std::size_t serverThreads = kMinServerThreads;
  std::size_t maxConnections = kDefaultMaxConnections;
  std::size_t maxPendingBytes = kDefaultMaxPendingBytes;
  bool logCalls = false;
  bool logConnections = false;

  // The server's pool past its core (serverThreads): workers added while
  // others are stuck in calls, up to this many in all.
  static constexpr std::size_t kDefaultMostServerThreads = 128;
  static constexpr std::size_t kMaxMostServerThreads = 1024;
  std::size_t maxServerThreads = kDefaultMostServerThreads;

  // The settings of this process: the environment and the settings from
  // code as the first call finds them (thread-safe); later changes of
  // either are not seen.
  static const Settings& Get();
  // Reads the environment afresh, logging its warnings again (for tests).
  static Settings FromEnvironment();
  // The environment over `code`: a variable that is set wins; one that is
  // not takes the value from code, else the default. `code` must have passed
  // Check.
  static Settings Resolve(const RuntimeSettings& code);
  // Throws std::invalid_argument naming the first field of `code` that is
  // out of its bounds.
  static void Check(const RuntimeSettings& code);
  // SetRuntimeSettings: keeps `code` for the first Get, or throws
  // std::logic_error when Get has run.
  static void SetFromCode(const RuntimeSettings& code);
  // Whether Get has run in this process (for tests).
  static bool InForce();
  // The warning of a server published with WIREX_TRANSPORT=inprocess: one
  // log entry (severity 3, code 3004) the first time in a process, nothing
  // later.
  static void WarnInprocessPublication(const std::string& service);
};

}  // namespace brix::corekit::wirex
