#pragma once
// Shared by the runtime's internal sources only.

#include <string>

#include "brix/corekit/wirex/Export.h"
#include "core/LogCodes.h"

// Internal classes that the runtime's own tests link against: visible in the
// shared library, but declared in no public header, so no user depends on them.
#define WIREX_INTERNAL_API WIREX_API

namespace brix::corekit::wirex::internal {

// Writes one log entry of the runtime (component "WIREX", `code` one of
// LogCodes.h): severity 2 (error) unless given.
void LogError(const char* file, int line, const char* function, int code, const std::string& text, int severity = 2);

// True when WIREX_LOG_CALLS is set (read once per process).
bool CallLoggingOn();

// Process-wide counts behind GetRuntimeStats; each call adds `delta`.
void CountServerEnds(long delta);
void CountClientEnds(long delta);
void CountStubs(long delta);
void CountProxies(long delta);

}  // namespace brix::corekit::wirex::internal
