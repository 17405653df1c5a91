#pragma once
// One connected Unix stream socket as the transport's DataConnection.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/ConnectTimeout.h"
#include "core/Internal.h"
#include "transport/LocalDataConnection.h"

namespace brix::corekit::wirex {

// Owns its descriptor from construction until destruction; Shutdown only
// ends the traffic, so a thread still blocked on the descriptor never meets a
// reused number. One reader and one writer may work at the same time;
// several writers must serialise among themselves (a frame is written whole
// by one WriteAll, but two WriteAlls of large frames could interleave).
class WIREX_INTERNAL_API UnixDataConnection : public LocalDataConnection {
 public:
  // Connects to the socket at `path` and checks who serves it before
  // anything is sent: the server must run as this process's effective user.
  // The folder is checked first (RuntimeFolder::OpenForClient) and the
  // socket is reached through its descriptor. Throws ServerNotTrusted when
  // the folder or the server is refused (the text names the folder, the
  // server's pid and uid, and why), else ConnectError naming the path and
  // the reason. With `timeoutMs` > 0, a server whose queue of connections
  // waiting to be accepted is full (a stopped or stuck process) is waited
  // for that long at most, then ConnectTimeout is thrown.
  static std::shared_ptr<UnixDataConnection> Connect(const std::string& path, int timeoutMs = 0);

  // Adopts `fd`, a connected stream socket (std::invalid_argument if
  // negative); it is closed on exec and by the destructor.
  explicit UnixDataConnection(int fd);
  ~UnixDataConnection() override;
  UnixDataConnection(const UnixDataConnection&) = delete;
  UnixDataConnection& operator=(const UnixDataConnection&) = delete;

  // Contiguous data leaves in one system call unless the socket takes it in
  // parts. Never raises SIGPIPE; false once the peer is gone or after Shutdown.
  bool WriteAll(const void* data, std::size_t size) override;
  bool ReadExact(void* data, std::size_t size) override;
  // One non-blocking send (more after EINTR): what the socket has room for.
  bool SendSome(const void* data, std::size_t size, std::size_t& sent) override;
  // Idempotent and safe from any thread: a blocked ReadExact returns false.
  void Shutdown() override;
  // The peer process and its effective uid as the kernel saw it connect
  // (SO_PEERCRED); where only getpeereid is offered, its uid alone. Nothing
  // known when the kernel cannot tell.
  PeerIdentity Peer() const override;
  // Peer().Describe(): "pid P uid U".
  std::string PeerDescription() const override;
  int Fd() const { return fd_; }

  void SetDeadline(std::chrono::steady_clock::time_point deadline) override;
  void ClearDeadline() override;
  bool TimedOut() const override { return timedOut_.load(std::memory_order_acquire); }
  // Without a deadline one blocking recv. With one about as far ahead as
  // ExpectReadDeadlines said, too: the socket's receive timeout ends it, a
  // millisecond and the kernel's timer tick past the deadline at most. With
  // any other, poll first (the bytes are seldom there yet), then recv.
  ReadOutcome ReadSome(void* data, std::size_t size, std::size_t& read, const Clock::time_point* deadline) override;
  // Through the socket's receive timeout.
  void ExpectReadDeadlines(int timeoutMs) override;
  // A bounded write sends without blocking and waits for room in poll, until
  // the write's one deadline: a write that fits costs one send, as an
  // unbounded one does. (The socket's own send timeout would restart for
  // every piece the peer makes room for.)
  void BoundWrites(int timeoutMs) override;

 private:
  // Waits until the descriptor is ready for `events`: false on an error, or
  // at the deadline (then with timedOut_ set).
  bool Await(short events);

  const int fd_;
  std::atomic<bool> shutDown_{false};
  // Set and cleared only while a single thread uses the data connection.
  bool hasDeadline_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::atomic<bool> timedOut_{false};
  int writeBoundMs_ = 0;  // set before the data connection is shared
  int readBoundMs_ = 0;   // likewise
};

}  // namespace brix::corekit::wirex
