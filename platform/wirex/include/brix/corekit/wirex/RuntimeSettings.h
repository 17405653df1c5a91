#pragma once
// Everyday API: the runtime's settings from code, for a program (or a
// library inside someone else's program) that cannot rely on its
// environment.
//
// Each field is one WIREX_* variable of the guide's settings table, with the
// same meaning, default and bounds. A field left empty takes the variable,
// else the default. The operator's variable, when set and not empty, wins
// over code: whoever runs the program has the last word, as with every
// WIREX_* setting.

#include <cstddef>
#include <optional>
#include <string>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

struct RuntimeSettings {
  std::optional<std::string> runtimeDir;        // WIREX_RUNTIME_DIR: an absolute path
  std::optional<std::string> transport;         // WIREX_TRANSPORT: "socket" or "inprocess"
  std::optional<int> connectTimeoutMs;          // WIREX_CONNECT_TIMEOUT_MS: 1 to 600000
  std::optional<int> callTimeoutMs;             // WIREX_CALL_TIMEOUT_MS: 0 (no bound) to 600000
  std::optional<std::size_t> maxCalls;          // WIREX_MAX_CALLS: 1 to 1048576
  std::optional<std::size_t> serverThreads;     // WIREX_SERVER_THREADS: 2 to 64
  std::optional<std::size_t> maxServerThreads;  // WIREX_MAX_SERVER_THREADS: serverThreads to 1024
  std::optional<std::size_t> maxConnections;    // WIREX_MAX_CONNECTIONS: 1 to 1048576
  std::optional<std::size_t> maxPendingBytes;   // WIREX_MAX_PENDING_BYTES: 65536 to 1073741824
  std::optional<std::size_t> maxStubs;          // WIREX_MAX_STUBS: 1 to 16777216
  std::optional<std::size_t> maxFrameBytes;     // WIREX_MAX_FRAME_BYTES: 64 to 1073741824
  std::optional<bool> logCalls;                 // WIREX_LOG_CALLS: any non-empty value is "on"
  std::optional<bool> logConnections;           // WIREX_LOG_CONNECTIONS: any non-empty value is "on"
  std::optional<std::size_t> maxLanes;          // WIREX_MAX_LANES: 1 to 256
};

// Sets the process's settings from code. The runtime reads its settings
// once, at its first use (the first Connect, RegisterServer or
// GetRuntimeSettings); call this before that, from any thread. Each call
// replaces what an earlier one set.
// Throws std::invalid_argument naming the field, its variable and its range
// when a value is out of bounds (and then changes nothing), and
// std::logic_error once the settings are in force.
WIREX_API void SetRuntimeSettings(const RuntimeSettings& settings);

// The settings in force, every field filled (putting them in force if the
// runtime had not read them yet).
WIREX_API RuntimeSettings GetRuntimeSettings();

}  // namespace brix::corekit::wirex
