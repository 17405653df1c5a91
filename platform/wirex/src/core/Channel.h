#pragma once

#include <memory>
#include <string>

#include "core/Internal.h"

namespace brix::corekit::wirex {

class ByteStream;

// How a client end's requests travel to its server end (in this process, or
// over a socket). Implementations are thread-safe: several threads may call
// at once, and Close may come from any thread.
class WIREX_INTERNAL_API Channel {
 public:
  virtual ~Channel();
  // Carries one request (content from its start, object id first) and
  // returns the reply positioned at its start; empty once the connection is
  // lost. Throws RemoteCallError when the server end failed the call.
  virtual std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) = 0;
  // After Call returned empty: true when that call alone was given up (at its
  // thread's ScopedCallDeadline, with a DeadlineNote left) and the channel
  // still carries calls; false when the connection is lost.
  virtual bool StillOpen() const { return false; }
  // Ends the connection: the server end drops its stubs; pending and later
  // calls return empty. Idempotent.
  virtual void Close() = 0;
};

// The outcome of one dispatch on a server end.
struct DispatchOutcome {
  enum class Kind { kReply, kNotHandled, kFailed, kClosed };
  Kind kind = Kind::kClosed;
  std::shared_ptr<ByteStream> reply;  // kReply: positioned at its start
  std::string error;                  // kFailed: the exception's text
};

}  // namespace brix::corekit::wirex
