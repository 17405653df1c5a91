#pragma once

#include <chrono>
#include <cstddef>

#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "core/Internal.h"
#include "transport/PeerIdentity.h"

namespace brix::corekit::wirex {

// A data connection of the platform's local transport (a Unix stream socket,
// a Windows named pipe), with the bounds a client end puts on it.
class WIREX_INTERNAL_API LocalDataConnection : public Ipc::DataConnection {
 public:
  using Clock = std::chrono::steady_clock;

  enum class ReadOutcome { kRead, kEnded, kTimedOut };

  // Who the peer is, as the system told it when the peer connected (and
  // still after Shutdown): what trust and a lane's join are decided on.
  // PeerDescription says the same for log entries.
  virtual PeerIdentity Peer() const = 0;

  // Bounds every later WriteAll, ReadExact and ReadSome: past `deadline`
  // they fail and TimedOut() turns true. Meant for the hello, while one
  // thread alone uses the data connection; ClearDeadline (before it is
  // shared) makes them wait without bound again.
  virtual void SetDeadline(Clock::time_point deadline) = 0;
  virtual void ClearDeadline() = 0;
  // True once a read or write gave up at a deadline or a write bound.
  virtual bool TimedOut() const = 0;

  // Reads what has arrived, at least one byte and at most `size`, waiting
  // for the first byte until `deadline` when one is given (else as long as
  // the data connection lives; a deadline set with SetDeadline applies as
  // well). kRead sets `read`; kEnded: end of stream, an error or Shutdown;
  // kTimedOut: the deadline passed first (TimedOut() is then true). One
  // reader at a time.
  virtual ReadOutcome ReadSome(void* data, std::size_t size, std::size_t& read, const Clock::time_point* deadline) = 0;

  // Most reads from now on will be given a deadline about `timeoutMs` ahead
  // (a call bound): lets the data connection wait for them without a system
  // call of its own. Set it before it is shared.
  virtual void ExpectReadDeadlines(int timeoutMs) = 0;

  // From now on each WriteAll as a whole must be done within `timeoutMs`
  // plus 1 ms per KiB it writes (kWriteBytesPerMs): past that it fails
  // (TimedOut() then true), however much it moved. So a peer that stops
  // reading, or reads a few bytes now and then to keep the write alive, holds
  // a writer no longer than that, while a large frame still reaches an honest
  // peer that begins within the bound and then reads at 1 MiB/s or more. The
  // deadline counts from the write's start (an implementation may take it
  // when the write first has to wait, the sends before it never blocking).
  // 0, the default, waits without bound. Set it before the data connection
  // is shared.
  virtual void BoundWrites(int timeoutMs) = 0;

  // Sends what the data connection takes now, at most `size` bytes, without
  // waiting for room, and says how many went in `sent`; false when it failed
  // (the peer gone, Shutdown). One that cannot send without waiting sends
  // everything, as WriteAll does (and under its bound). Writers serialise
  // among themselves, as for WriteAll.
  virtual bool SendSome(const void* data, std::size_t size, std::size_t& sent) {
    sent = 0;
    if (!WriteAll(data, size)) return false;
    sent = size;
    return true;
  }

  // Sends completed by the server loop's event source (a Windows pipe tied to
  // a completion port): StartSend writes without waiting, and a write the data
  // connection cannot finish at once stays in flight, reading the caller's
  // bytes until its completion reaches the loop. Those that cannot say false.
  virtual bool CompletesSends() const { return false; }
  enum class Started { kDone, kPending, kFailed };
  // Starts writing the first `taken` bytes of [data, data + size): kDone,
  // they went at once (the caller may start the next); kPending, they are in
  // flight, and [data, data + taken) must stay until the loop reports the
  // write's completion; kFailed, the peer is gone or the data connection
  // was given up. One write in flight at a time, started by one thread at a
  // time.
  virtual Started StartSend(const void* data, std::size_t size, std::size_t& taken) {
    if (!SendSome(data, size, taken)) return Started::kFailed;
    return Started::kDone;
  }

  // The slowest reader a bounded write allows for beyond its bound: a frame
  // of 4 MiB (the default WIREX_MAX_FRAME_BYTES) may take 4 s more than the
  // bound, one of 1 KiB a millisecond more.
  static constexpr std::size_t kWriteBytesPerMs = 1024;

  // When a write of `bytes` under a bound of `boundMs`, started at `start`,
  // must be done.
  static Clock::time_point WriteDeadline(Clock::time_point start, int boundMs, std::size_t bytes) {
    const auto extraMs = static_cast<long long>((bytes + kWriteBytesPerMs - 1) / kWriteBytesPerMs);
    return start + std::chrono::milliseconds(static_cast<long long>(boundMs) + extraMs);
  }
};

}  // namespace brix::corekit::wirex
