#pragma once
// Everyday API: the bound a call was held to, as DeadlineExceededError
// names it.

namespace brix::corekit::wirex {

// How long a call waited for its reply at most, and what set that bound.
// Plain data: copied freely, also out of an error that is being handled.
struct CallDeadline {
  enum class Source {
    // WIREX_CALL_TIMEOUT_MS (RuntimeSettings::callTimeoutMs): every call of
    // the connection, counted from the moment its request was written.
    kCallTimeoutSetting,
    // A ScopedCallDeadline of the calling thread: this call alone was given
    // up, the connection stays usable; unless its reply carries references
    // (ReplyCarriesReferences, a get): its connection was closed then.
    kScope,
  };

  int boundMs = 0;  // > 0
  Source source = Source::kCallTimeoutSetting;
};

}  // namespace brix::corekit::wirex
