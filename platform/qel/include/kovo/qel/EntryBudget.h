#pragma once
// Extension API: bounds the log entries that one outside source (a peer of a
// server, say) can make a process write, whichever library writes them.

#include <atomic>

#include "kovo/qel/Export.h"

namespace kovo::qel {

// How many log entries one source may cause; every entry past that is left
// out and counted, so that its owner can say once how many went unwritten.
// An entry within the budget may still be held back by the budget's gate, a
// bound shared by many sources (all the peers of a server, say), which then
// counts it and says so itself. Thread-safe.
class EntryBudget {
 public:
  // Asked, for an entry within the budget, whether it is written; called on
  // the writing thread with no lock of this library held.
  using Gate = bool (*)(int severity, int code);

  explicit EntryBudget(int allowed, Gate gate = nullptr) : allowed_(allowed), gate_(gate) {}
  EntryBudget(const EntryBudget&) = delete;
  EntryBudget& operator=(const EntryBudget&) = delete;

  // Counts one entry; true while it is within the budget (to be written).
  bool Take() { return taken_.fetch_add(1, std::memory_order_relaxed) < allowed_; }
  // Take, and then the gate's word: true when the entry is to be written.
  // An entry the gate holds back is counted by the gate, not in LeftOut.
  bool Take(int severity, int code) { return Take() && (gate_ == nullptr || gate_(severity, code)); }
  // The entries counted past the budget so far.
  int LeftOut() const {
    const int taken = taken_.load(std::memory_order_relaxed);
    return taken > allowed_ ? taken - allowed_ : 0;
  }

 private:
  const int allowed_;
  const Gate gate_;
  std::atomic<int> taken_{0};
};

// While it lives, every entry written on the constructing thread through
// qel_sds_log (trace records are not entries) takes from `budget`, and one
// past it is dropped instead of written. Scopes nest: the innermost budget
// counts. The budget must outlive the scope; a scope is destroyed on the
// thread that made it.
class QEL_API ScopedEntryBudget {
 public:
  explicit ScopedEntryBudget(EntryBudget& budget);
  ~ScopedEntryBudget();
  ScopedEntryBudget(const ScopedEntryBudget&) = delete;
  ScopedEntryBudget& operator=(const ScopedEntryBudget&) = delete;

 private:
  EntryBudget* previous_;
};

}  // namespace kovo::qel
