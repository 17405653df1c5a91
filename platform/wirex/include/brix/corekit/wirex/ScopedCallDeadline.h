#pragma once
// Everyday API: a deadline for the calls that one thread makes.

#include <chrono>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// While it lives, bounds every call this thread makes through the runtime:
// a Connect, an interface's calls, a proxy's release. A call still waiting
// for its reply at the deadline is given up alone (DeadlineExceededError);
// the connection stays usable for the other calls and threads, and the late
// reply is dropped when it comes. Except where that reply would carry a
// reference the server counted for the connection (a call made under
// ReplyCarriesReferences, such as a get): that call closes its connection.
// A release past it returns as on a lost reply, raising nothing; a Connect
// past it raises ConnectError naming the scope. Each call waits until the
// earlier of the scope and its setting (WIREX_CALL_TIMEOUT_MS,
// WIREX_CONNECT_TIMEOUT_MS). A call to a server in this process runs on the
// calling thread and cannot be given up: a scope that has passed before it
// starts refuses it (a release excepted), one that passes while it runs
// lets it finish. Scopes nest: an inner scope never extends an outer one,
// the earlier deadline holds.
//
// Lives on the stack of the thread it bounds: constructed and destroyed on
// that thread, innermost first (not copyable, not movable). A thread with no
// scope alive reads no clock for it.
class WIREX_API ScopedCallDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `timeout` from now; throws std::invalid_argument unless it is at least
  // 1 ms and at most 24 hours.
  explicit ScopedCallDeadline(std::chrono::milliseconds timeout);
  ~ScopedCallDeadline();
  ScopedCallDeadline(const ScopedCallDeadline&) = delete;
  ScopedCallDeadline& operator=(const ScopedCallDeadline&) = delete;

  // The deadline in force while this scope is the innermost: its own or an
  // outer scope's, whichever is earlier.
  Clock::time_point Deadline() const noexcept { return deadline_; }
  // The length of the scope whose deadline is in force, as errors name it.
  int BoundMs() const noexcept { return boundMs_; }

  // The innermost scope alive on this thread, or nullptr.
  static const ScopedCallDeadline* Current() noexcept;

 private:
  Clock::time_point deadline_;
  int boundMs_;
  const ScopedCallDeadline* outer_;
};

}  // namespace brix::corekit::wirex
