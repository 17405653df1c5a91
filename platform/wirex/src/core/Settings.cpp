#include "core/Settings.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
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

std::size_t ReadFrameBytes() {
  const char* name = "WIREX_MAX_FRAME_BYTES";
  const std::string text = Variable(name);
  if (text.empty()) return Settings::kDefaultMaxFrameBytes;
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
std::size_t ReadBoundedCount(const char* name, std::size_t fallback, std::size_t low, std::size_t high) {
  const std::string text = Variable(name);
  if (text.empty()) return fallback;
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

// Milliseconds in [1, `max`]. 0 is refused rather than raised to the lower
// bound: a user may mean "no limit" by it, and 1 ms would make every connect
// or call fail. `fallbackText` names what an unusable value gives.
int ReadMilliseconds(const char* name, int fallback, int max, const std::string& fallbackText) {
  const std::string text = Variable(name);
  if (text.empty()) return fallback;
  std::size_t value = 0;
  // Digits too many to count are above the top, as any larger number is.
  const bool digits = text.find_first_not_of("0123456789") == std::string::npos;
  if (!ParseCount(text, value)) value = digits ? static_cast<std::size_t>(max) + 1 : 0;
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

int ReadConnectTimeout() {
  return ReadMilliseconds("WIREX_CONNECT_TIMEOUT_MS", Settings::kDefaultConnectTimeoutMs,
                          Settings::kMaxConnectTimeoutMs, std::to_string(Settings::kDefaultConnectTimeoutMs));
}

std::string ReadRuntimeDir() {
  const char* name = "WIREX_RUNTIME_DIR";
  std::string text = Variable(name);
  if (text.empty()) return LocalTransport::DefaultLocation();
  // A relative folder would be resolved against each process's own working
  // directory, so a server and its clients would look in different places.
  if (!LocalTransport::IsAbsoluteLocation(text)) {
    const std::string fallback = LocalTransport::DefaultLocation();
    Warn(std::string(name) + "=\"" + text + "\" is not an absolute path; using " + fallback);
    return fallback;
  }
  return LocalTransport::NormalizeLocation(text);
}

bool ReadInprocessOnly() {
  const std::string text = Variable("WIREX_TRANSPORT");
  // "socket" names the default: the local transport between processes (a
  // Unix socket, or a named pipe on Windows).
  if (text.empty() || text == "socket") return false;
  if (text == "inprocess") return true;
  Warn("WIREX_TRANSPORT=\"" + text + "\" is not a known transport (\"socket\" or \"inprocess\"); using the socket transport");
  return false;
}

}  // namespace

void Settings::WarnInprocessPublication(const std::string& service) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const std::string text = "service \"" + service +
                             "\" is published in this process only (WIREX_TRANSPORT=inprocess): no other process "
                             "can reach it";
    internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::Connector::RegisterServerImpl",
                       internal::kLogInprocessOnly, text, 3);
  });
}

std::size_t Settings::DefaultServerThreads() {
  const std::size_t cpus = std::thread::hardware_concurrency();
  return cpus < kMinServerThreads ? kMinServerThreads : (cpus > kMaxServerThreads ? kMaxServerThreads : cpus);
}

const Settings& Settings::Get() {
  static const Settings settings = FromEnvironment();
  return settings;
}

Settings Settings::FromEnvironment() {
  Settings s;
  s.runtimeDir = ReadRuntimeDir();
  s.inprocessOnly = ReadInprocessOnly();
  s.maxFrameBytes = ReadFrameBytes();
  s.maxStubsPerConnection = ReadBoundedCount("WIREX_MAX_STUBS", kDefaultMaxStubs, 1, kMaxMaxStubs);
  s.maxCallsInFlight = ReadBoundedCount("WIREX_MAX_CALLS", kDefaultMaxCalls, 1, kMaxMaxCalls);
  s.connectTimeoutMs = ReadConnectTimeout();
  s.callTimeoutMs = ReadMilliseconds("WIREX_CALL_TIMEOUT_MS", 0, kMaxCallTimeoutMs, "no bound");
  s.serverThreads =
      ReadBoundedCount("WIREX_SERVER_THREADS", DefaultServerThreads(), kMinServerThreads, kMaxServerThreads);
  s.maxConnections = ReadBoundedCount("WIREX_MAX_CONNECTIONS", kDefaultMaxConnections, 1, kMaxMaxConnections);
  s.maxPendingBytes =
      ReadBoundedCount("WIREX_MAX_PENDING_BYTES", kDefaultMaxPendingBytes, kMinPendingBytes, kMaxPendingBytes);
  // Never below the core: a pool does not start with more workers than it may have.
  s.maxServerThreads = ReadBoundedCount("WIREX_MAX_SERVER_THREADS",
                                        std::max(kDefaultMostServerThreads, s.serverThreads), s.serverThreads,
                                        kMaxMostServerThreads);
  return s;
}

}  // namespace brix::corekit::wirex
