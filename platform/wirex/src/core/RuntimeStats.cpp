/*
 * Keeps four process-wide counters that other code moves by signed deltas, and copies them out on
 * request. It also holds the runtime's way into the log.
 */
#include "brix/corekit/wirex/RuntimeStats.h"

#include <atomic>
#include <cstdlib>

#include "core/Internal.h"
#include "core/Settings.h"
#include "kovo/qel/qel.h"

namespace brix::corekit::wirex {
namespace {

std::atomic<long> g_serverEnds{0};
std::atomic<long> g_clientEnds{0};
std::atomic<long> g_stubs{0};
std::atomic<long> g_proxies{0};

// A negative value is shown as 0, since the cast to std::size_t would turn -1 into a huge number.
std::size_t Read(const std::atomic<long>& counter) {
  const long value = counter.load(std::memory_order_relaxed);
  return value < 0 ? 0 : static_cast<std::size_t>(value);
}

}  // namespace

// The counters are read one after another, so the result is no common snapshot while connections
// or proxies come and go.
RuntimeStats GetRuntimeStats() {
  RuntimeStats stats;
  stats.serverConnections = Read(g_serverEnds);
  stats.clientConnections = Read(g_clientEnds);
  stats.stubs = Read(g_stubs);
  stats.proxies = Read(g_proxies);
  return stats;
}

namespace internal {

void CountServerEnds(long delta) { g_serverEnds.fetch_add(delta, std::memory_order_relaxed); }
void CountClientEnds(long delta) { g_clientEnds.fetch_add(delta, std::memory_order_relaxed); }
void CountStubs(long delta) { g_stubs.fetch_add(delta, std::memory_order_relaxed); }
void CountProxies(long delta) { g_proxies.fetch_add(delta, std::memory_order_relaxed); }

// The first Settings::Get puts the settings in force, after which SetRuntimeSettings throws.
bool CallLoggingOn() { return Settings::Get().logCalls; }

void LogError(const char* file, int line, const char* function, int code, const std::string& text, int severity) {
  qel_sds_log(file, line, function, "WIREX", qel_sds_fatal(severity, code, text.c_str()));
}

}  // namespace internal
}  // namespace brix::corekit::wirex
