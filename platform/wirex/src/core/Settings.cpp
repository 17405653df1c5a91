#include "core/Settings.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/LogCodes.h"
#include "transport/LocalTransport.h"

namespace brix::corekit::wirex {

namespace {

void Warn(const std::string& text) {
  internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::Settings::FromEnvironment", internal::kLogBadSetting,
                     text, 3);
}

// The variable's value, or empty when it is unset.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Plain decimal digits only: a sign, blanks, a suffix or an overflow fail.
bool ParseCount(const std::string& text, std::size_t& out) {
  if (text.empty()) return false;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

std::size_t ReadFrameBytes(std::optional<std::size_t> code) {
  const char* name = "WIREX_MAX_FRAME_BYTES";
  const std::string text = Variable(name);
  if (text.empty()) return code.value_or(Settings::kDefaultMaxFrameBytes);
  std::size_t value = 0;
  if (!ParseCount(text, value)) {
    // Digits too many for any count: a value above every bound, not a typo.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
      value = std::numeric_limits<std::size_t>::max();
    } else {
      Warn(std::string(name) + "=\"" + text + "\" is not a whole number of bytes; using " +
           std::to_string(Settings::kDefaultMaxFrameBytes));
      return Settings::kDefaultMaxFrameBytes;
    }
  }
  // A value out of range still says which way the user wanted to go, so it
  // is kept at the nearest bound rather than replaced by the default.
  const std::size_t bounded =
      value < Settings::kMinFrameBytes ? Settings::kMinFrameBytes
                                       : (value > Settings::kMaxFrameBytes ? Settings::kMaxFrameBytes : value);
  if (bounded != value) {
    Warn(std::string(name) + "=" + text + " is outside [" + std::to_string(Settings::kMinFrameBytes) + ", " +
         std::to_string(Settings::kMaxFrameBytes) + "]; using " + std::to_string(bounded));
  }
  return bounded;
}

// A count within [low, high]: an unusable text gives `fallback`, a value out
// of range the nearest bound, each with one warning.
std::size_t ReadBoundedCount(const char* name, std::optional<std::size_t> code, std::size_t fallback, std::size_t low,
                             std::size_t high) {
  const std::string text = Variable(name);
  if (text.empty()) return code.value_or(fallback);
  std::size_t value = 0;
  bool overflowed = false;
  if (!ParseCount(text, value)) {
    // Too many digits for a count still says "very many".
    const bool digits = text.find_first_not_of("0123456789") == std::string::npos;
    overflowed = digits;
    if (!digits) {
      Warn(std::string(name) + "=\"" + text + "\" is not a whole number; using " + std::to_string(fallback));
      return fallback;
    }
    value = high;
  }
  if (value == 0) {
    Warn(std::string(name) + "=\"" + text + "\" is not a positive whole number; using " + std::to_string(fallback));
    return fallback;
  }
  const std::size_t bounded = value < low ? low : (value > high ? high : value);
  if (bounded != value || overflowed) {
    Warn(std::string(name) + "=" + text + " is outside [" + std::to_string(low) + ", " + std::to_string(high) +
         "]; using " + std::to_string(bounded));
  }
  return bounded;
}

// Milliseconds in [1, `max`]. 0 is never raised to the lower bound: a user
// may mean "no limit" by it, and 1 ms would make every connect or call fail.
// With `zeroMeansNone` it gives 0 (no bound) as asked; otherwise it is
// refused. `fallbackText` names what an unusable value gives.
int ReadMilliseconds(const char* name, std::optional<int> code, int fallback, int max,
                     const std::string& fallbackText, bool zeroMeansNone = false) {
  const std::string text = Variable(name);
  if (text.empty()) return code.value_or(fallback);
  std::size_t value = 0;
  // Digits too many to count are above the top, as any larger number is.
  const bool digits = text.find_first_not_of("0123456789") == std::string::npos;
  const bool parsed = ParseCount(text, value);
  if (!parsed) value = digits ? static_cast<std::size_t>(max) + 1 : 0;
  if (parsed && value == 0 && zeroMeansNone) return 0;
  if (value < 1) {
    Warn(std::string(name) + "=\"" + text + "\" is not a positive whole number of milliseconds; using " +
         fallbackText);
    return fallback;
  }
  if (value > static_cast<std::size_t>(max)) {
    Warn(std::string(name) + "=" + text + " is above " + std::to_string(max) + "; using " + std::to_string(max));
    return max;
  }
  return static_cast<int>(value);
}

int ReadConnectTimeout(std::optional<int> code) {
  return ReadMilliseconds("WIREX_CONNECT_TIMEOUT_MS", code, Settings::kDefaultConnectTimeoutMs,
                          Settings::kMaxConnectTimeoutMs, std::to_string(Settings::kDefaultConnectTimeoutMs));
}

std::string ReadRuntimeDir(const std::optional<std::string>& code) {
  const char* name = "WIREX_RUNTIME_DIR";
  std::string text = Variable(name);
  if (text.empty()) return code ? LocalTransport::NormalizeLocation(*code) : LocalTransport::DefaultLocation();
  // A relative folder would be resolved against each process's own working
  // directory, so a server and its clients would look in different places.
  if (!LocalTransport::IsAbsoluteLocation(text)) {
    const std::string fallback = LocalTransport::DefaultLocation();
    Warn(std::string(name) + "=\"" + text + "\" is not an absolute path; using " + fallback);
    return fallback;
  }
  return LocalTransport::NormalizeLocation(text);
}

bool ReadInprocessOnly(const std::optional<std::string>& code) {
  const std::string text = Variable("WIREX_TRANSPORT");
  if (text.empty() && code) return *code == "inprocess";
  // "socket" names the default: the local transport between processes (a
  // Unix socket, or a named pipe on Windows).
  if (text.empty() || text == "socket") return false;
  if (text == "inprocess") return true;
  Warn("WIREX_TRANSPORT=\"" + text + "\" is not a known transport (\"socket\" or \"inprocess\"); using the socket transport");
  return false;
}

// A switch: any non-empty value turns it on, whatever it says.
bool ReadSwitch(const char* variable, std::optional<bool> code) {
  const std::string text = Variable(variable);
  if (text.empty()) return code.value_or(false);
  return true;
}

// What SetRuntimeSettings gave, until the first Get takes it; after that the
// settings are in force and no longer change.
struct CodeSettings {
  std::mutex mutex;
  RuntimeSettings settings;
  bool inForce = false;
};

CodeSettings& FromCode() {
  static CodeSettings code;
  return code;
}

template <typename T>
void CheckRange(const char* field, const char* variable, const std::optional<T>& value, T low, T high) {
  if (!value || (*value >= low && *value <= high)) return;
  throw std::invalid_argument("RuntimeSettings::" + std::string(field) + " (" + variable +
                              ") = " + std::to_string(*value) + " is outside [" + std::to_string(low) + ", " +
                              std::to_string(high) + "]");
}

}  // namespace

void Settings::Check(const RuntimeSettings& code) {
  if (code.runtimeDir) {
    if (code.runtimeDir->empty() || code.runtimeDir->find('\0') != std::string::npos ||
        !LocalTransport::IsAbsoluteLocation(*code.runtimeDir)) {
      throw std::invalid_argument("RuntimeSettings::runtimeDir (WIREX_RUNTIME_DIR) must be an absolute path");
    }
  }
  if (code.transport && *code.transport != "socket" && *code.transport != "inprocess") {
    throw std::invalid_argument("RuntimeSettings::transport (WIREX_TRANSPORT) must be \"socket\" or \"inprocess\"");
  }
  CheckRange("connectTimeoutMs", "WIREX_CONNECT_TIMEOUT_MS", code.connectTimeoutMs, 1, kMaxConnectTimeoutMs);
  CheckRange("callTimeoutMs", "WIREX_CALL_TIMEOUT_MS", code.callTimeoutMs, 0, kMaxCallTimeoutMs);
  CheckRange<std::size_t>("maxCalls", "WIREX_MAX_CALLS", code.maxCalls, 1, kMaxMaxCalls);
  CheckRange<std::size_t>("maxLanes", "WIREX_MAX_LANES", code.maxLanes, 1, kMaxMaxLanes);
  CheckRange<std::size_t>("serverThreads", "WIREX_SERVER_THREADS", code.serverThreads, kMinServerThreads,
                          kMaxServerThreads);
  CheckRange<std::size_t>("maxServerThreads", "WIREX_MAX_SERVER_THREADS", code.maxServerThreads, kMinServerThreads,
                          kMaxMostServerThreads);
  if (code.maxServerThreads && code.serverThreads && *code.maxServerThreads < *code.serverThreads) {
    throw std::invalid_argument("RuntimeSettings::maxServerThreads (WIREX_MAX_SERVER_THREADS) = " +
                                std::to_string(*code.maxServerThreads) + " is below serverThreads (" +
                                std::to_string(*code.serverThreads) + ")");
  }
  CheckRange<std::size_t>("maxConnections", "WIREX_MAX_CONNECTIONS", code.maxConnections, 1, kMaxMaxConnections);
  CheckRange<std::size_t>("maxPendingBytes", "WIREX_MAX_PENDING_BYTES", code.maxPendingBytes, kMinPendingBytes,
                          kMaxPendingBytes);
  CheckRange<std::size_t>("maxStubs", "WIREX_MAX_STUBS", code.maxStubs, 1, kMaxMaxStubs);
  CheckRange<std::size_t>("maxFrameBytes", "WIREX_MAX_FRAME_BYTES", code.maxFrameBytes, kMinFrameBytes,
                          kMaxFrameBytes);
}

void Settings::SetFromCode(const RuntimeSettings& code) {
  Check(code);
  CodeSettings& held = FromCode();
  std::lock_guard<std::mutex> lock(held.mutex);
  if (held.inForce) {
    throw std::logic_error(
        "the runtime's settings are already in force (read at the first Connect, RegisterServer or "
        "GetRuntimeSettings); call SetRuntimeSettings before that");
  }
  held.settings = code;
}

bool Settings::InForce() {
  CodeSettings& held = FromCode();
  std::lock_guard<std::mutex> lock(held.mutex);
  return held.inForce;
}

void Settings::WarnInprocessPublication(const std::string& service) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const std::string text = "service \"" + service +
                             "\" is published in this process only (WIREX_TRANSPORT=inprocess): no other process "
                             "can reach it";
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION,
                       internal::kLogInprocessOnly, text, 3);
  });
}

std::size_t Settings::DefaultServerThreads() {
  const std::size_t cpus = std::thread::hardware_concurrency();
  return cpus < kMinServerThreads ? kMinServerThreads : (cpus > kMaxServerThreads ? kMaxServerThreads : cpus);
}

const Settings& Settings::Get() {
  static const Settings settings = [] {
    RuntimeSettings code;
    {
      CodeSettings& held = FromCode();
      std::lock_guard<std::mutex> lock(held.mutex);
      held.inForce = true;
      code = held.settings;
    }
    // Outside the lock: reading may write warnings, and a log sink may call
    // into the runtime.
    return Resolve(code);
  }();
  return settings;
}

Settings Settings::FromEnvironment() { return Resolve(RuntimeSettings{}); }

Settings Settings::Resolve(const RuntimeSettings& code) {
  Settings s;
  s.runtimeDir = ReadRuntimeDir(code.runtimeDir);
  s.inprocessOnly = ReadInprocessOnly(code.transport);
  s.maxFrameBytes = ReadFrameBytes(code.maxFrameBytes);
  s.maxStubsPerConnection = ReadBoundedCount("WIREX_MAX_STUBS", code.maxStubs, kDefaultMaxStubs, 1, kMaxMaxStubs);
  s.maxCallsInFlight = ReadBoundedCount("WIREX_MAX_CALLS", code.maxCalls, kDefaultMaxCalls, 1, kMaxMaxCalls);
  s.maxLanes = ReadBoundedCount("WIREX_MAX_LANES", code.maxLanes, kDefaultMaxLanes, 1, kMaxMaxLanes);
  s.connectTimeoutMs = ReadConnectTimeout(code.connectTimeoutMs);
  s.callTimeoutMs = ReadMilliseconds("WIREX_CALL_TIMEOUT_MS", code.callTimeoutMs, kDefaultCallTimeoutMs,
                                     kMaxCallTimeoutMs, std::to_string(kDefaultCallTimeoutMs), true);
  s.serverThreads = ReadBoundedCount("WIREX_SERVER_THREADS", code.serverThreads, DefaultServerThreads(),
                                     kMinServerThreads, kMaxServerThreads);
  s.maxConnections =
      ReadBoundedCount("WIREX_MAX_CONNECTIONS", code.maxConnections, kDefaultMaxConnections, 1, kMaxMaxConnections);
  s.maxPendingBytes = ReadBoundedCount("WIREX_MAX_PENDING_BYTES", code.maxPendingBytes, kDefaultMaxPendingBytes,
                                       kMinPendingBytes, kMaxPendingBytes);
  s.logCalls = ReadSwitch("WIREX_LOG_CALLS", code.logCalls);
  s.logConnections = ReadSwitch("WIREX_LOG_CONNECTIONS", code.logConnections);
  // Never below the core: a pool does not start with more workers than it may have.
  s.maxServerThreads = std::max(s.serverThreads,
                                ReadBoundedCount("WIREX_MAX_SERVER_THREADS", code.maxServerThreads,
                                                 std::max(kDefaultMostServerThreads, s.serverThreads),
                                                 s.serverThreads, kMaxMostServerThreads));
  return s;
}

void SetRuntimeSettings(const RuntimeSettings& settings) { Settings::SetFromCode(settings); }

RuntimeSettings GetRuntimeSettings() {
  const Settings& s = Settings::Get();
  RuntimeSettings out;
  out.runtimeDir = s.runtimeDir;
  out.transport = s.inprocessOnly ? "inprocess" : "socket";
  out.connectTimeoutMs = s.connectTimeoutMs;
  out.callTimeoutMs = s.callTimeoutMs;
  out.maxCalls = s.maxCallsInFlight;
  out.maxLanes = s.maxLanes;
  out.serverThreads = s.serverThreads;
  out.maxServerThreads = s.maxServerThreads;
  out.maxConnections = s.maxConnections;
  out.maxPendingBytes = s.maxPendingBytes;
  out.maxStubs = s.maxStubsPerConnection;
  out.maxFrameBytes = s.maxFrameBytes;
  out.logCalls = s.logCalls;
  out.logConnections = s.logConnections;
  return out;
}

}  // namespace brix::corekit::wirex
