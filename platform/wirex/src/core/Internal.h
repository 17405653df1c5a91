#pragma once
// Shared by the runtime's internal sources only.

#include <string>

#include "core/LogCodes.h"
#include "core/LogFunction.h"
#include "wire/InternalApi.h"

namespace brix::corekit::wirex::internal {

// Writes one log entry of the runtime (component "WIREX", `code` one of
// LogCodes.h): severity 2 (error) unless given. `function` is WIREX_FUNCTION
// (LogFunction.h) wherever the entry is written in the function it names.
void LogError(const char* file, int line, const char* function, int code, const std::string& text, int severity = 2);

// True when WIREX_LOG_CALLS is set (read once per process).
bool CallLoggingOn();

// Process-wide counts behind GetRuntimeStats; each call adds `delta`.
void CountServerEnds(long delta);
void CountClientEnds(long delta);
void CountStubs(long delta);
void CountProxies(long delta);

}  // namespace brix::corekit::wirex::internal
