/*
 * Gives the current thread a call deadline for the length of a scope, found through Current;
 * scopes must end in reverse order on their own thread.
 */
#include "brix/corekit/wirex/ScopedCallDeadline.h"

#include <stdexcept>
#include <string>

namespace brix::corekit::wirex {

namespace {

// The scopes of a thread form a chain through outer_, innermost here.
thread_local const ScopedCallDeadline* innermost = nullptr;

constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24);

}  // namespace

// The check comes before the chain is touched, so a throw leaves the outer scope current.
ScopedCallDeadline::ScopedCallDeadline(std::chrono::milliseconds timeout) : outer_(innermost) {
  if (timeout < std::chrono::milliseconds(1) || timeout > kLongest) {
    throw std::invalid_argument("ScopedCallDeadline: the timeout must be 1 to " + std::to_string(kLongest.count()) +
                                " ms, not " + std::to_string(timeout.count()));
  }
  deadline_ = Clock::now() + timeout;
  boundMs_ = static_cast<int>(timeout.count());
  // An inner scope can only shorten: 500 ms asked with 200 ms left outside takes the outer
  // deadline and its bound.
  if (outer_ != nullptr && outer_->deadline_ <= deadline_) {
    deadline_ = outer_->deadline_;
    boundMs_ = outer_->boundMs_;
  }
  innermost = this;
}

ScopedCallDeadline::~ScopedCallDeadline() { innermost = outer_; }

const ScopedCallDeadline* ScopedCallDeadline::Current() noexcept { return innermost; }

}  // namespace brix::corekit::wirex
