#pragma once
// Shared by the runtime's internal sources only.

#include <string>

#include "brix/corekit/wirex/Export.h"

// Internal classes that the runtime's own tests link against: visible in the
// shared library, but declared in no public header, so no user depends on them.
#define WIREX_INTERNAL_API WIREX_API

namespace brix::corekit::wirex::internal {

// Codes of the runtime's own log entries (component "WIREX").
enum LogCode : int {
  kLogStubLimit = 3010,
  kLogBadFrame = 3011,
  kLogProtocol = 3012,
  kLogThread = 3013,
  kLogCallTimeout = 3020,
};

// Writes one log entry of the runtime: severity 2 (error) unless given.
void LogError(const char* file, int line, const char* function, int code, const std::string& text, int severity = 2);

// True when WIREX_LOG_CALLS is set (read once per process).
bool CallLoggingOn();

// Process-wide counts behind GetRuntimeStats; each call adds `delta`.
void CountServerEnds(long delta);
void CountClientEnds(long delta);
void CountStubs(long delta);
void CountProxies(long delta);

}  // namespace brix::corekit::wirex::internal
