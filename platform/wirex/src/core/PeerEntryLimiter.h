#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "core/Internal.h"

namespace brix::corekit::wirex {

// Bounds the log entries a server writes about its peers' input and conduct
// (refusals, protocol faults, closes, unsupported methods, ...) across all
// its peers together, per code: the first few of a code in an interval are
// written, the rest of that interval only counted, and once the interval has
// ended one summary says how many were left out. A session's own budget
// (kovo::qel::EntryBudget) bounds what one peer causes; this bounds what
// thousands of peers cause at once. Entries about the process's own state do
// not come here.
//
// A summary is written at the first Admit or Flush (of any code) after its
// interval has ended; the server's tick calls Flush while counts are held, so
// a summary comes out even when no further entry arrives. Flush(true), at a
// withdrawal, says every count still held, ended or not. A count is never
// dropped: what no summary has said yet stays held.
//
// The clock is read once per Admit (an entry is being written anyway) and by
// Flush only while counts are held. Thread-safe: one small lock, never held
// while a summary is written (the sink is user code).
class WIREX_INTERNAL_API PeerEntryLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // Writes one summary: `leftOut` entries of `code` were held back, the most
  // severe of them of `severity` (1 fatal .. 4 information). `code` is -1
  // for entries of codes past kCodes distinct ones in one interval.
  using Summarize = std::function<void(int severity, int code, long leftOut)>;

  // The process's bound: entries of one code written per second.
  static constexpr int kPerSecond = 5;
  // Distinct codes counted apart in one interval; a slot whose interval has
  // ended with nothing held is taken by the next new code.
  static constexpr std::size_t kCodes = 32;

  PeerEntryLimiter(int perInterval, Clock::duration interval, Now now, Summarize summarize);
  PeerEntryLimiter(const PeerEntryLimiter&) = delete;
  PeerEntryLimiter& operator=(const PeerEntryLimiter&) = delete;

  // One entry of `code` is about to be written: true to write it, false when
  // it is left out (and counted). Summaries due are written first.
  bool Admit(int severity, int code);
  // Writes the summaries due (with `all`, every count held); true while
  // counts are still held, so that a later Flush is wanted.
  bool Flush(bool all = false);

  // The process-wide limiter: kPerSecond entries of each code per second,
  // summaries written as entries of component "WIREX" under their code:
  // "N more entries of code C were left out". Never destroyed, so that
  // sessions closing during static destruction may still use it.
  static PeerEntryLimiter& Process();
  // The test seam: Process() is `limiter` from now on (nullptr: the
  // process's own again); returns the one it replaces (nullptr: the
  // process's own). The caller keeps `limiter` alive while it is in place.
  static PeerEntryLimiter* ReplaceProcess(PeerEntryLimiter* limiter);
  // Process().Admit, as the gate of a session's kovo::qel::EntryBudget.
  static bool Gate(int severity, int code);
  // internal::LogError for an entry about a peer written where no session's
  // budget counts it (a listener's refusal, an eviction, a close's summary):
  // written only when Process() admits it, and then outside any budget of
  // the calling thread (a close may run inside another peer's call).
  static void Log(const char* file, int line, const char* function, int code, const std::string& text,
                  int severity = 2);

 private:
  struct Slot {
    int code = 0;
    bool used = false;
    Clock::time_point start{};
    int written = 0;
    long leftOut = 0;
    int severity = 0;
  };
  struct Due {
    int severity;
    int code;
    long leftOut;
  };
  using DueList = std::array<Due, kCodes + 1>;

  // Under mutex_: moves the counts of ended intervals (every count, with
  // `all`) to `due`.
  std::size_t CollectLocked(Clock::time_point now, bool all, DueList& due);
  Slot& SlotLocked(int code, Clock::time_point now);
  void Write(const DueList& due, std::size_t count) const;

  const int perInterval_;
  const Clock::duration interval_;
  const Now now_;
  const Summarize summarize_;

  std::mutex mutex_;
  std::array<Slot, kCodes> slots_{};
  Slot overflow_{};
  // The entries counted and not yet summed up: read without the lock, so
  // that a Flush with nothing held reads no clock.
  std::atomic<long> held_{0};
};

}  // namespace brix::corekit::wirex
