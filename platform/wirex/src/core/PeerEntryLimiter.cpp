/*
 * Decides for each entry whether it may be written, and keeps counts per code of those held back.
 * Admit collects the counts of ended intervals, finds the code's slot, and then either admits the
 * entry or counts it; the summaries go out once the lock is released, before Admit returns. At 5
 * per second, 12 entries of one code within a second give 5 written and 7 counted, and the first
 * Admit or Flush after that second reports the 7.
 */
#include "core/PeerEntryLimiter.h"

#include <utility>

#include "kovo/qel/EntryBudget.h"

namespace brix::corekit::wirex {
namespace {

// The summaries are the limiter's own entries, written by Write (from Admit
// or Flush); this helper is what it calls.
constexpr const char* kFunction = "brix::corekit::wirex::PeerEntryLimiter::Write";

// Written under a budget of its own, so that neither the budget of the peer
// whose entry brought it out nor any gate holds it back.
void WriteOutsideBudgets(const char* file, int line, const char* function, int code, const std::string& text,
                         int severity) {
  kovo::qel::EntryBudget once(1);
  kovo::qel::ScopedEntryBudget scope(once);
  internal::LogError(file, line, function, code, text, severity);
}

// The overflow slot's -1 is no log code, so its summary is written under kLogBadFrame and only its
// text, "other codes", tells it apart.
void WriteSummary(int severity, int code, long leftOut) {
  const std::string what = code < 0 ? "other codes" : "code " + std::to_string(code);
  WriteOutsideBudgets(__FILE__, __LINE__, kFunction, code < 0 ? internal::kLogBadFrame : code,
                      std::to_string(leftOut) + " more entries of " + what + " were left out", severity);
}

}  // namespace

PeerEntryLimiter::PeerEntryLimiter(int perInterval, Clock::duration interval, Now now, Summarize summarize)
    : perInterval_(perInterval), interval_(interval), now_(std::move(now)), summarize_(std::move(summarize)) {
  // SlotLocked never gives this slot another code, so -1 marks its summaries for as long as the
  // limiter lives.
  overflow_.code = -1;
}

bool PeerEntryLimiter::Admit(int severity, int code) {
  const Clock::time_point now = now_();
  DueList due;
  std::size_t dueCount = 0;
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // SlotLocked relies on this having run with the same `now`: a slot whose interval has ended
    // then holds no count, and can be restarted or given to another code.
    dueCount = CollectLocked(now, false, due);
    Slot& slot = SlotLocked(code, now);
    if (slot.written < perInterval_) {
      ++slot.written;
      admitted = true;
    } else {
      ++slot.leftOut;
      // Severities count down: 1 is fatal.
      if (slot.severity == 0 || (severity > 0 && severity < slot.severity)) slot.severity = severity;
      held_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Write(due, dueCount);
  return admitted;
}

bool PeerEntryLimiter::Flush(bool all) {
  // Read without the lock, so it is only a hint: an entry counted just afterwards stays held for a
  // later Admit or Flush.
  if (held_.load(std::memory_order_relaxed) == 0) return false;
  const Clock::time_point now = now_();
  DueList due;
  std::size_t dueCount = 0;
  bool stillHeld = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dueCount = CollectLocked(now, all, due);
    stillHeld = held_.load(std::memory_order_relaxed) != 0;
  }
  Write(due, dueCount);
  return stillHeld;
}

// `due` has room for the 32 slots and the overflow, so `count` cannot run past it. A slot's
// interval and its written entries are left as they are: after Flush(true) a code at its bound is
// still held back until its interval ends.
std::size_t PeerEntryLimiter::CollectLocked(Clock::time_point now, bool all, DueList& due) {
  std::size_t count = 0;
  const auto collect = [&](Slot& slot) {
    if (slot.leftOut == 0 || (!all && now - slot.start < interval_)) return;
    due[count++] = Due{slot.severity, slot.code, slot.leftOut};
    held_.fetch_sub(slot.leftOut, std::memory_order_relaxed);
    slot.leftOut = 0;
    slot.severity = 0;
  };
  for (Slot& slot : slots_) collect(slot);
  collect(overflow_);
  return count;
}

PeerEntryLimiter::Slot& PeerEntryLimiter::SlotLocked(int code, Clock::time_point now) {
  Slot* found = nullptr;
  Slot* free = nullptr;
  for (Slot& slot : slots_) {
    if (slot.used && slot.code == code) {
      found = &slot;
      break;
    }
    // Ended slots were summed up just before: nothing of theirs is held.
    if (free == nullptr && (!slot.used || (slot.leftOut == 0 && now - slot.start >= interval_))) free = &slot;
  }
  if (found == nullptr && free != nullptr) {
    *free = Slot{};
    free->code = code;
    free->used = true;
    free->start = now;
    return *free;
  }
  // A 33rd code, while the 32 slots are all within their intervals, falls to overflow_, where such
  // codes share one bound between them.
  Slot& slot = found != nullptr ? *found : overflow_;
  if (!slot.used || now - slot.start >= interval_) {
    slot.used = true;
    slot.start = now;
    slot.written = 0;
  }
  return slot;
}

void PeerEntryLimiter::Write(const DueList& due, std::size_t count) const {
  for (std::size_t i = 0; i < count; ++i) summarize_(due[i].severity, due[i].code, due[i].leftOut);
}

namespace {
std::atomic<PeerEntryLimiter*> g_replacement{nullptr};
}  // namespace

PeerEntryLimiter& PeerEntryLimiter::Process() {
  if (PeerEntryLimiter* replacement = g_replacement.load(std::memory_order_acquire)) return *replacement;
  static PeerEntryLimiter* const limiter =
      new PeerEntryLimiter(kPerSecond, std::chrono::seconds(1), [] { return Clock::now(); }, WriteSummary);
  return *limiter;
}

PeerEntryLimiter* PeerEntryLimiter::ReplaceProcess(PeerEntryLimiter* limiter) {
  // The release half publishes the new limiter's contents to the acquire load in Process.
  return g_replacement.exchange(limiter, std::memory_order_acq_rel);
}

bool PeerEntryLimiter::Gate(int severity, int code) { return Process().Admit(severity, code); }

void PeerEntryLimiter::Log(const char* file, int line, const char* function, int code, const std::string& text,
                           int severity) {
  if (Process().Admit(severity, code)) WriteOutsideBudgets(file, line, function, code, text, severity);
}

}  // namespace brix::corekit::wirex
