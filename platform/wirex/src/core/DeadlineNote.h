#pragma once

#include <cstdint>
#include <optional>

#include "brix/corekit/wirex/CallDeadline.h"
#include "core/Internal.h"

namespace brix::corekit::wirex {

class ByteStream;

// Tells a proxy that the empty reply of its call means the call passed its
// own bound, not that the connection was lost under it.
//
// The channel that gives a call up at its bound notes it, on the calling
// thread, for that call's request. The client end (Connection::Send) turns a
// scope's note into DeadlineExceededError itself, as every caller of Send
// must learn that its call alone was given up; ProxyBase::Call takes a note
// of WIREX_CALL_TIMEOUT_MS for its own request once Send has returned. Keyed by the request, so that a call
// nested inside another on the same thread (an in-process dispatch that
// calls out) cannot leave its note to the outer call: the outer request is
// alive, so no other request has its address, until Send returns. Only the
// address's value is kept, never used to reach the stream.
class WIREX_INTERNAL_API DeadlineNote {
 public:
  // On the calling thread: `request`'s call ended at `deadline`.
  static void Note(const ByteStream& request, const CallDeadline& deadline);
  // The key of a request: its address, taken while the request is alive.
  static std::uintptr_t KeyOf(const ByteStream& request) { return reinterpret_cast<std::uintptr_t>(&request); }
  // The note for the request of `key` on this thread, if its call ended at
  // its bound; clears the thread's note either way.
  static std::optional<CallDeadline> Take(std::uintptr_t key);
  // The note for the request of `key` on this thread, left in place: the
  // client end looks at a note first, and leaves one it does not turn into
  // an error to the proxy that takes it.
  static std::optional<CallDeadline> Find(std::uintptr_t key);
  // Forgets this thread's note (one left by a call whose sender never took it).
  static void Clear();
};

}  // namespace brix::corekit::wirex
