#pragma once
// One connected Unix stream socket as the transport's DataConnection.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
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
  // The same for a descriptor made close-on-exec already (SOCK_CLOEXEC):
  // its flags are not read again.
  struct CloseOnExecSet {};
  UnixDataConnection(int fd, CloseOnExecSet);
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
  // known when the kernel cannot tell. Asked once: what the kernel told is
  // fixed at the connect, so later calls (a server's admission, then its
  // session) are answered from what it said.
  PeerIdentity Peer() const override;
  // Peer().Describe(): "pid P uid U".
  std::string PeerDescription() const override;
  int Fd() const { return fd_; }

  void SetDeadline(std::chrono::steady_clock::time_point deadline) override;
  void ClearDeadline() override;
  bool TimedOut() const override { return timedOut_.load(std::memory_order_acquire); }
  // Without a deadline one blocking recv. With one at least as far ahead
  // as the socket's receive timeout (less a millisecond), too: the timeout
  // ends it no later than a millisecond and the kernel's timer tick past the
  // deadline, and a timeout that runs out before the deadline leaves the
  // rest to poll. With a nearer one, poll first (the bytes are seldom there
  // yet), then recv. The receive timeout is Connect's (7/8 of its bound:
  // the hello and the handshake are read at once, well within it) until
  // ExpectReadDeadlines' takes over.
  ReadOutcome ReadSome(void* data, std::size_t size, std::size_t& read, const Clock::time_point* deadline) override;
  // Through the socket's receive timeout. While Connect's shorter one is
  // set it stays (it keeps every deadline as well, a read that waits longer
  // than it costing one more wake-up), and the first read it ends early
  // puts this one in its place: a connection whose replies all come within
  // Connect's bound never pays the system call.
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
  // What the kernel says of the peer now.
  PeerIdentity AskPeer() const;

  const int fd_;
  std::atomic<bool> shutDown_{false};
  // Set and cleared only while a single thread uses the data connection.
  bool hasDeadline_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::atomic<bool> timedOut_{false};
  int writeBoundMs_ = 0;  // set before the data connection is shared
  int readBoundMs_ = 0;   // likewise: the receive timeout wanted for calls
  // The receive timeout the socket has now (0: none); changed by the one
  // reader, or before the data connection is shared.
  int receiveTimeoutMs_ = 0;
  // Connect's send timeout stays on the socket (clearing it would cost a
  // system call per Connect): every send is then made without blocking,
  // and waits for room in poll, so the timeout never applies to a write.
  bool sendTimeoutSet_ = false;
  // Peer() once the kernel has said who the peer is; any thread may ask.
  mutable std::mutex peerMutex_;
  mutable bool peerKnown_ = false;
  mutable PeerIdentity peer_;
};

}  // namespace brix::corekit::wirex
