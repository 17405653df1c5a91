#pragma once
// The server side shared by the demo server and the test peer: the billing
// counter, the IServer implementation that hands it out, and the few process
// helpers both programs need. Header-only: each program compiles it once.

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc_demo {

inline constexpr const char* kServiceName = "VEXOPRINTERBILLINGCOUNTER";
inline constexpr std::int64_t kDefaultPages = 48213;

// The pages counted, shared by every counter object the server hands out, so
// the value outlives any one of them.
using PageTally = std::atomic<std::int64_t>;

// The billing counter. Objects are counted (LiveCount) so that a test can see
// when the last remote holder let go and the implementation was released.
class BillingCounter final : public brix::iface::vexo::ICounterServer {
 public:
  explicit BillingCounter(std::shared_ptr<const PageTally> pages) : pages_(std::move(pages)) { ++live_; }
  ~BillingCounter() override { --live_; }
  BillingCounter(const BillingCounter&) = delete;
  BillingCounter& operator=(const BillingCounter&) = delete;

  // Thread-safe: called on whatever thread the runtime serves a client on.
  std::int64_t GetCount() override { return pages_->load(std::memory_order_relaxed); }

  // Counter objects alive in this process.
  static int LiveCount() { return live_.load(); }

 private:
  std::shared_ptr<const PageTally> pages_;
  static inline std::atomic<int> live_{0};
};

// The published server. get hands every caller the same counter while anyone
// holds it and makes a new one (over the same tally) once all have let go, so
// an idle server keeps no counter alive.
class BillingCounterServer final : public brix::iface::vexoprinterbillingcounter::IServer {
 public:
  explicit BillingCounterServer(std::int64_t pages) : pages_(std::make_shared<PageTally>(pages)) {}

  // Thread-safe. The lock covers only the cache: the counter's constructor
  // runs under it, but no destructor does (an expired counter is long gone).
  std::shared_ptr<brix::iface::vexo::ICounterServer> get() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<BillingCounter> counter = counter_.lock();
    if (!counter) {
      counter = std::make_shared<BillingCounter>(pages_);
      counter_ = counter;
    }
    return counter;
  }

  // RegisterServer and UnregisterServer are protected members of IServer:
  // these two static members are how the programs reach them.
  // Publishes a new server counting from `pages`. Throws std::runtime_error
  // when the service cannot be published (e.g. another live server has it).
  static void Publish(std::int64_t pages) { RegisterServer(std::make_shared<BillingCounterServer>(pages)); }
  // Withdraws the published server; closes every client's connection.
  static void Withdraw() { UnregisterServer(); }

 private:
  std::shared_ptr<PageTally> pages_;
  std::mutex mutex_;
  std::weak_ptr<BillingCounter> counter_;
};

// This process's id, as the operating system shows it.
inline long ProcessId() {
#ifdef _WIN32
  return static_cast<long>(::_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

#ifdef _WIN32
// Where the runtime publishes services, by the runtime layer's own rule (it
// keeps that rule private): WIREX_RUNTIME_DIR when it is absolute (a drive
// letter or a \\ path), else a location private to the user; trailing
// separators do not count.
inline std::string RuntimeFolder() {
  const char* dir = std::getenv("WIREX_RUNTIME_DIR");
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  std::string path = dir != nullptr ? dir : "";
  bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
               path[1] == ':' && separator(path[2]);
  bool unc = path.size() >= 2 && separator(path[0]) && separator(path[1]);
  if (!drive && !unc) return "the user's default location";
  std::size_t keep = drive ? 3 : 2;
  while (path.size() > keep && separator(path.back())) path.pop_back();
  return path;
}
#else
// Where the runtime keeps service sockets, by the runtime layer's own rule
// (it keeps that rule private): WIREX_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/wirex, else /tmp/wirex-<uid>; a relative path is ignored.
inline std::string RuntimeFolder() {
  auto absolute = [](const char* path) { return path != nullptr && path[0] == '/'; };
  auto trimmed = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  const char* dir = std::getenv("WIREX_RUNTIME_DIR");
  if (absolute(dir)) return trimmed(dir);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (absolute(xdg)) {
    std::string base = trimmed(xdg);
    return base == "/" ? "/wirex" : base + "/wirex";
  }
  return "/tmp/wirex-" + std::to_string(::geteuid());
}
#endif

// Parses a whole decimal integer in [min, max]; false for anything else.
inline bool ParseInteger(const char* text, std::int64_t min, std::int64_t max, std::int64_t& out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

#ifndef _WIN32
// Writes all of `text` to `fd`; false (errno set) when the fd refuses it.
inline bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
#endif

}  // namespace vpbc_demo
