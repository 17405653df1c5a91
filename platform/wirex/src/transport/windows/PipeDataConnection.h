#pragma once
// One connected end of a Windows named pipe as the transport's DataConnection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ConnectTimeout.h"
#include "core/Internal.h"
#include "transport/LocalDataConnection.h"

namespace brix::corekit::wirex {

// A byte-mode pipe end opened for overlapped I/O. One reader and one writer
// may work at the same time; several writers must serialise among
// themselves. Every read and write waits on its own event together with a
// shutdown event, so Shutdown (from any thread) wakes both; an operation
// given up (shutdown, deadline) is cancelled and waited for before the call
// returns, so no buffer of a caller is touched after it.
// Shutdown lets running operations leave and then closes the handle, so the
// peer sees the end of the pipe at once (a pipe has no half-close); later
// calls fail without touching it. The handle is closed exactly once.
// A server's data connection may also be tied to an I/O completion port
// (AttachToPort): a loop then keeps one read of its own on it (StartRead),
// and the replies go out by overlapped writes (StartSend), whose completions
// go to the port (only those that do not complete at once: the handle skips
// the port on success, and a read done at once is posted by StartRead
// itself), while this class's own operations still wait on their events and
// never reach the port.
class WIREX_INTERNAL_API PipeDataConnection : public LocalDataConnection {
 public:
  // Connects to the pipe `endpoint` ("\\.\pipe\..."). Throws ConnectError
  // whose text names the endpoint and the reason: no such pipe or a system
  // error; ServerNotTrusted (before anything is sent) for a server of
  // another user or one whose user cannot be read. With `timeoutMs` > 0, a server with no
  // free instance (a stopped or stuck process) is waited for that long at
  // most, then ConnectTimeout is thrown; with 0 it is waited for without bound.
  static std::shared_ptr<PipeDataConnection> Connect(const std::string& endpoint, int timeoutMs = 0);

  // Takes over `pipe` (a HANDLE of a connected pipe end opened with
  // FILE_FLAG_OVERLAPPED) once the constructor returns; when it throws
  // (std::invalid_argument for no handle, std::runtime_error when its events
  // cannot be made) the caller still owns the handle. `peerPid` 0 means
  // unknown; `peerSid` holds the bytes of the peer's user SID.
  PipeDataConnection(void* pipe, unsigned long peerPid, std::vector<std::uint8_t> peerSid);
  ~PipeDataConnection() override;
  PipeDataConnection(const PipeDataConnection&) = delete;
  PipeDataConnection& operator=(const PipeDataConnection&) = delete;

  // False once the peer is gone, after Shutdown, or past the deadline.
  bool WriteAll(const void* data, std::size_t size) override;
  bool ReadExact(void* data, std::size_t size) override;
  // Idempotent and safe from any thread: blocked reads and writes return
  // false, then the handle is closed. Returns once no operation is running
  // (the first caller; a concurrent second one returns at once).
  void Shutdown() override;
  // "pid P user DOMAIN\name" (or the user's SID when the account cannot be
  // looked up; "pid unknown" when the system gave no process id).
  std::string PeerDescription() const override;
  // The peer's process id (unknown when the system gave 0) and its user's
  // SID text (unknown when no valid SID was read).
  PeerIdentity Peer() const override;
  unsigned long PeerProcessId() const { return peerPid_; }
  const std::vector<std::uint8_t>& PeerSid() const { return peerSid_; }

  void SetDeadline(std::chrono::steady_clock::time_point deadline) override;
  void ClearDeadline() override;
  bool TimedOut() const override { return timedOut_.load(std::memory_order_acquire); }
  // One ReadFile: a byte-mode pipe completes it with what has arrived.
  ReadOutcome ReadSome(void* data, std::size_t size, std::size_t& read, const Clock::time_point* deadline) override;
  // The write's one deadline is computed before its first operation; each
  // operation waits for its completion until then at most.
  void BoundWrites(int timeoutMs) override;
  // Nothing to do: a read's wait carries its deadline already.
  void ExpectReadDeadlines(int) override {}

  // Ties the handle to the completion port `port` (a HANDLE) under `key`.
  // False (with the system's error) when the system refuses or after
  // Shutdown. Once only, before StartRead.
  bool AttachToPort(void* port, std::uintptr_t key, unsigned long& error);
  // Starts an overlapped read into `data` whose completion is queued to the
  // port with `overlapped` (an OVERLAPPED, zeroed by the caller, with no
  // event). True when it runs or has completed: its packet will come, and
  // the OVERLAPPED and buffer must stay until it does. False, with nothing
  // queued, after Shutdown or when the pipe is broken already. Shutdown
  // cancels it (the packet still comes). One such read at a time, and no
  // ReadSome or ReadExact while it runs.
  bool StartRead(void* overlapped, void* data, std::size_t size);
  // Bytes that can be read now without waiting; false when the pipe is
  // gone or shut down.
  bool Available(std::size_t& bytes);

  // Once attached: writes complete on the port (StartSend).
  bool CompletesSends() const override { return completesSends_.load(std::memory_order_acquire); }
  // One WriteFile of at most 1 MiB on the OVERLAPPED of WriteOverlapped:
  // kDone when the pipe took it at once (no packet then); kPending when it
  // waits for the peer to read (its packet comes to the port under the
  // watch's key, and EndWrite must follow it); kFailed after Shutdown or
  // Retire, when not attached, or for a broken pipe. Shutdown cancels a
  // pending one (its packet still comes).
  Started StartSend(const void* data, std::size_t size, std::size_t& taken) override;
  // The OVERLAPPED of the writes StartSend leaves pending: a packet that
  // carries it is a write's completion, not the read's.
  const void* WriteOverlapped() const { return writeOverlapped_; }
  // The loop gives the pipe up (its read is over): later StartSends fail.
  // True, once, when no write is pending: the loop may free what the
  // completion would need (its watch) now; else EndWrite says when.
  bool Retire();
  // After a pending write's packet: no write is pending any more. True
  // when Retire came before, so that the loop frees its watch now.
  bool EndWrite();

 private:
  // Moves bytes in one direction: all `size` of them, or with `some` those
  // of the first operation that moved any (`moved` counts them). Waits until
  // `deadline` when given, and always until one set with SetDeadline.
  ReadOutcome Transfer(bool write, std::uint8_t* at, std::size_t size, bool some, const Clock::time_point* deadline,
                       std::size_t& moved);
  // Registers a running operation; false once shut down.
  bool Enter();
  void Leave();

  void* pipe_;
  void* readEvent_ = nullptr;
  void* writeEvent_ = nullptr;
  void* shutdownEvent_ = nullptr;
  const unsigned long peerPid_;
  const std::vector<std::uint8_t> peerSid_;

  // guards shutDown_, running_, attached_, the port's fields below and the
  // handle's close
  std::mutex mutex_;
  std::condition_variable idle_;
  bool shutDown_ = false;
  int running_ = 0;
  bool attached_ = false;
  void* port_ = nullptr;
  std::uintptr_t key_ = 0;
  std::atomic<bool> completesSends_{false};
  bool writing_ = false;  // a StartSend is pending
  bool retired_ = false;
  // An OVERLAPPED: the one write StartSend may leave pending. Freed with
  // the data connection, which the loop keeps until that write's packet.
  void* writeOverlapped_ = nullptr;

  // Set and cleared only while a single thread uses the data connection.
  bool hasDeadline_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::atomic<bool> timedOut_{false};
  int writeBoundMs_ = 0;  // set before it is shared

  // Filled on first use: looking an account up may take a while.
  mutable std::once_flag describeOnce_;
  mutable std::string description_;
};

}  // namespace brix::corekit::wirex
