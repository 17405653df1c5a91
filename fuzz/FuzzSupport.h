#pragma once
// Shared by the fuzz targets: a quiet log sink that counts entries (the
// default sink would write a line to standard error for every rejected input
// and slow the fuzzer to a crawl), and a check that aborts with a readable
// message so libFuzzer records the input as a crash.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kovo/qel/Sink.h"

namespace vpbc::fuzz {

struct LogTally {
  std::mutex mutex;  // a server's workers write entries too
  long entries = 0;
  std::string lastText;
};

// Never destroyed: a target's server is withdrawn while the process exits,
// and what it writes then (a summary of entries left out) must still find
// the tally, which a function static made after the server would not be.
// A target reads it between inputs, once its threads are quiet.
inline LogTally& Tally() {
  static LogTally* const tally = new LogTally;
  return *tally;
}

inline void InstallQuietSink() {
  kovo::qel::SetSink([](const kovo::qel::Record& record) {
    if (record.kind != kovo::qel::Record::Kind::kLog) return;
    LogTally& tally = Tally();
    std::lock_guard<std::mutex> lock(tally.mutex);
    ++tally.entries;
    tally.lastText = record.text;
  });
}

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", condition, file, line);
  std::abort();
}

// Socket calls of the harnesses, repeated when a signal interrupts them:
// libFuzzer's timeout watchdog raises SIGALRM every second, on any thread.
inline ssize_t Recv(int fd, void* buffer, std::size_t size, int flags = 0) {
  ssize_t n;
  do n = ::recv(fd, buffer, size, flags);
  while (n < 0 && errno == EINTR);
  return n;
}
inline ssize_t Send(int fd, const void* data, std::size_t size) {
  ssize_t n;
  do n = ::send(fd, data, size, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}
inline int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  int n;
  do n = ::poll(fds, count, timeoutMs);
  while (n < 0 && errno == EINTR);
  return n;
}
inline int Accept(int fd) {
  int n;
  do n = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace vpbc::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::vpbc::fuzz::CheckFailed(#condition, __FILE__, __LINE__))
