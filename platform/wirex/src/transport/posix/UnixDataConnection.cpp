#include "transport/posix/UnixDataConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "brix/corekit/wirex/ConnectError.h"
#include "core/ServerNotTrusted.h"
#include "transport/PeerTrust.h"
#include "transport/posix/PosixError.h"
#include "transport/posix/RuntimeFolder.h"

namespace brix::corekit::wirex {

namespace {

enum class Ready { kYes, kError, kTimedOut };

// Waits until `fd` is ready for `events`, at most until `deadline` when one
// is given.
Ready WaitFor(int fd, short events, const std::chrono::steady_clock::time_point* deadline = nullptr) {
  pollfd p{fd, events, 0};
  for (;;) {
    int timeoutMs = -1;
    if (deadline != nullptr) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Ready::kTimedOut;
      // Rounded up, so that a wait never ends before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > 1000000 ? 1000000 : static_cast<int>(ms);
    }
    const int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return Ready::kYes;
    if (n < 0 && errno != EINTR) return Ready::kError;
  }
}

// connect() interrupted by a signal goes on in the background; its outcome
// is read from SO_ERROR once the socket is writable.
int FinishInterruptedConnect(int fd) {
  if (WaitFor(fd, POLLOUT) != Ready::kYes) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// SO_SNDTIMEO or SO_RCVTIMEO; 0 clears it. False (with errno) when the
// socket refuses the option.
bool SetTimeout(int fd, int option, int timeoutMs) {
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

std::shared_ptr<UnixDataConnection> UnixDataConnection::Connect(const std::string& path, int timeoutMs) {
  if (path.empty() || path.size() > RuntimeFolder::MaxSocketPathLength() || path.find('\0') != std::string::npos ||
      RuntimeFolder::NameOf(path).empty()) {
    throw ConnectError("cannot connect to " + path + ": not a usable Unix socket path");
  }
  // Read once for the folder's checks and the server's: seteuid may change
  // it between Connects, never within one.
  const uid_t self = ::geteuid();
  // The folder is examined and then reached through one descriptor, so the
  // socket connected to is the one in the folder that was examined.
  RuntimeFolder::Handle folder;
  try {
    folder = RuntimeFolder::OpenForClient(RuntimeFolder::FolderOf(path), self);
  } catch (const ServerNotTrusted& e) {
    throw ServerNotTrusted("cannot trust the server at " + path + ": " + e.what(), e.Pid(), e.User());
  } catch (const ConnectError& e) {
    throw ConnectError("cannot connect to " + path + ": " + e.what());
  }
  const std::string entry = folder.EntryAddress(RuntimeFolder::NameOf(path));
  if (entry.empty()) throw ConnectError("cannot connect to " + path + ": not a usable Unix socket path");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, entry.data(), entry.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ConnectError("cannot connect to " + path + ": socket: " + ErrnoText(errno));
  // Owned from here on, so every failure below closes it.
  std::shared_ptr<UnixDataConnection> connection;
  try {
    connection = std::make_shared<UnixDataConnection>(fd, CloseOnExecSet{});
  } catch (...) {
    ::close(fd);
    throw;
  }
  // A blocking connect to a Unix socket waits while the server's accept
  // queue is full, bounded only by the send timeout. Later writes must not
  // give up on a slow peer, so from here on none blocks in send (see
  // sendTimeoutSet_), and the timeout need not be cleared again.
  const bool bounded = timeoutMs > 0;
  if (bounded && SetTimeout(fd, SO_SNDTIMEO, timeoutMs)) connection->sendTimeoutSet_ = true;
  // The hello's answer and the handshake's are waited for in a blocking
  // recv under this receive timeout, which ends before Connect's deadline
  // while they are read within an eighth of the bound of its start (else
  // ReadSome polls for them as for any nearer deadline).
  const int receiveMs = timeoutMs - timeoutMs / 8;
  if (bounded && SetTimeout(fd, SO_RCVTIMEO, receiveMs)) connection->receiveTimeoutMs_ = receiveMs;
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno == EINTR ? FinishInterruptedConnect(fd) : errno;
  }
  if (bounded && (error == EAGAIN || error == EWOULDBLOCK)) {
    throw ConnectTimeout("cannot connect to " + path + ": the server did not answer within " +
                         std::to_string(timeoutMs) + " ms");
  }
  if (error == ECONNREFUSED) {
    // The socket file is there but nobody listens: its server ended
    // without withdrawing (it was killed, or crashed).
    throw ConnectError("cannot connect to " + path + ": " + ErrnoText(error) +
                       "; no server listens there any more (it ended without withdrawing: killed or crashed); "
                       "start the server again");
  }
  if (error != 0) throw ConnectError("cannot connect to " + path + ": " + ErrnoText(error));

  // Whoever listens there, the kernel tells who it is; nothing has been
  // sent yet. Only a server of this very user is trusted (so root's client
  // trusts only root's server), whatever the folder.
  const PeerIdentity server = connection->Peer();
  const std::string selfText = std::to_string(self);
  const char* whose = folder.isPrivate(self)       ? "private to this user"
                      : folder.owner() != self      ? "another user's"
                                                    : "shared with other users";
  const std::string where = "runtime folder " + folder.path() + " (" + folder.Describe() + ", " + whose + ")";
  switch (PeerTrust::Check(server, selfText)) {
    case PeerTrust::Verdict::kTrusted:
      break;
    case PeerTrust::Verdict::kUserUnknown:
      throw ServerNotTrusted("cannot trust the server at " + path + ": its credentials cannot be read; " + where +
                             "; nothing was sent to it");
    case PeerTrust::Verdict::kOtherUser:
      throw ServerNotTrusted("cannot trust the server at " + path + ": it is pid " +
                                 (server.pidKnown ? std::to_string(server.pid) : std::string("unknown")) + " uid " +
                                 server.user + ", not this user (uid " + selfText + "); " + where +
                                 "; nothing was sent to it",
                             server.pidKnown ? server.pid : -1, server.user);
  }
  return connection;
}

UnixDataConnection::UnixDataConnection(int fd) : fd_(fd) {
  if (fd < 0) throw std::invalid_argument("UnixDataConnection: no descriptor");
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

UnixDataConnection::UnixDataConnection(int fd, CloseOnExecSet) : fd_(fd) {
  if (fd < 0) throw std::invalid_argument("UnixDataConnection: no descriptor");
}

UnixDataConnection::~UnixDataConnection() { ::close(fd_); }

void UnixDataConnection::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  hasDeadline_ = true;
}

void UnixDataConnection::ClearDeadline() { hasDeadline_ = false; }

bool UnixDataConnection::Await(short events) {
  const Ready ready = WaitFor(fd_, events, hasDeadline_ ? &deadline_ : nullptr);
  if (ready == Ready::kTimedOut) timedOut_.store(true, std::memory_order_release);
  return ready == Ready::kYes;
}

bool UnixDataConnection::WriteAll(const void* data, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  const std::size_t total = size;
  const bool bounded = writeBoundMs_ > 0;
  const Clock::time_point* deadline = hasDeadline_ ? &deadline_ : nullptr;
  // The bound covers the whole write: a peer that takes a piece now and then
  // does not restart it. It is taken when the write first has to wait (the
  // sends before never block, so that is the write's start but for
  // microseconds): a write that fits, as nearly all do, reads no clock.
  Clock::time_point bound{};
  bool boundTaken = false;
  while (size != 0) {
    if (shutDown_.load(std::memory_order_acquire)) return false;
    // Under a deadline or a bound nothing blocks in the call itself: the
    // wait happens in poll, which gives up at the deadline.
    const ssize_t n =
        ::send(fd_, at, size, MSG_NOSIGNAL | (deadline != nullptr || bounded || sendTimeoutSet_ ? MSG_DONTWAIT : 0));
    if (n > 0) {
      at += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is full (or a descriptor was left non-blocking by its
      // creator): wait for room, until the deadline if any.
      if (bounded && !boundTaken) {
        bound = WriteDeadline(Clock::now(), writeBoundMs_, total);
        boundTaken = true;
        if (deadline == nullptr || bound < *deadline) deadline = &bound;
      }
      const Ready ready = WaitFor(fd_, POLLOUT, deadline);
      if (ready == Ready::kTimedOut) timedOut_.store(true, std::memory_order_release);
      if (ready != Ready::kYes) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool UnixDataConnection::SendSome(const void* data, std::size_t size, std::size_t& sent) {
  sent = 0;
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (sent < size) {
    if (shutDown_.load(std::memory_order_acquire)) return false;
    const ssize_t n = ::send(fd_, at + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;
    }
  }
  return true;
}

bool UnixDataConnection::ReadExact(void* data, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(data);
  while (size != 0) {
    if (shutDown_.load(std::memory_order_acquire)) return false;
    const ssize_t n = ::recv(fd_, at, size, hasDeadline_ ? MSG_DONTWAIT : 0);
    if (n > 0) {
      at += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!Await(POLLIN)) return false;
    } else {
      return false;
    }
  }
  return true;
}

LocalDataConnection::ReadOutcome UnixDataConnection::ReadSome(void* data, std::size_t size, std::size_t& read,
                                                    const Clock::time_point* deadline) {
  read = 0;
  if (hasDeadline_ && (deadline == nullptr || deadline_ < *deadline)) deadline = &deadline_;
  // The socket's receive timeout bounds a blocking recv well enough when
  // the deadline is at least that far ahead.
  bool blocking = deadline == nullptr;
  bool ready = blocking;
  if (deadline != nullptr) {
    const auto now = Clock::now();
    blocking = receiveTimeoutMs_ > 0 &&
               *deadline - now + std::chrono::milliseconds(1) >= std::chrono::milliseconds(receiveTimeoutMs_);
    // A deadline already past still takes what the socket holds.
    ready = blocking || now >= *deadline;
  }
  for (;;) {
    if (shutDown_.load(std::memory_order_acquire)) return ReadOutcome::kEnded;
    if (!ready) {
      const Ready waited = WaitFor(fd_, POLLIN, deadline);
      if (waited == Ready::kTimedOut) {
        timedOut_.store(true, std::memory_order_release);
        return ReadOutcome::kTimedOut;
      }
      if (waited == Ready::kError) return ReadOutcome::kEnded;
    }
    const ssize_t n = ::recv(fd_, data, size, blocking ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      read = static_cast<std::size_t>(n);
      return ReadOutcome::kRead;
    }
    if (n == 0) return ReadOutcome::kEnded;
    if (errno == EINTR) continue;
    // Woken without data, the receive timeout ran out, or a descriptor left
    // non-blocking by its creator: wait in poll, until the deadline if any.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadOutcome::kEnded;
    if (blocking && receiveTimeoutMs_ != readBoundMs_) {
      // Connect's receive timeout ran out: the one the calls want takes its
      // place (none, without a call bound), and the read begins again.
      if (SetTimeout(fd_, SO_RCVTIMEO, readBoundMs_)) {
        receiveTimeoutMs_ = readBoundMs_;
        blocking = deadline == nullptr ||
                   (receiveTimeoutMs_ > 0 && *deadline - Clock::now() + std::chrono::milliseconds(1) >=
                                                 std::chrono::milliseconds(receiveTimeoutMs_));
        ready = blocking;
        continue;
      }
    }
    blocking = false;
    ready = false;
  }
}

void UnixDataConnection::ExpectReadDeadlines(int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  readBoundMs_ = timeoutMs;
  // A shorter receive timeout than Connect's is wanted at once: Connect's
  // would not end a read of a nearer deadline, which would then poll.
  if (receiveTimeoutMs_ != 0 && (timeoutMs == 0 || timeoutMs >= receiveTimeoutMs_)) return;
  if (SetTimeout(fd_, SO_RCVTIMEO, timeoutMs)) {
    receiveTimeoutMs_ = timeoutMs;
  } else {
    readBoundMs_ = receiveTimeoutMs_;
  }
}

void UnixDataConnection::BoundWrites(int timeoutMs) { writeBoundMs_ = timeoutMs < 0 ? 0 : timeoutMs; }

void UnixDataConnection::Shutdown() {
  if (shutDown_.exchange(true, std::memory_order_acq_rel)) return;
  // Wakes a thread blocked in recv or send on this descriptor; the peer sees
  // the end of the stream. ENOTCONN (the peer went first) changes nothing.
  ::shutdown(fd_, SHUT_RDWR);
}

PeerIdentity UnixDataConnection::Peer() const {
  std::lock_guard<std::mutex> lock(peerMutex_);
  if (peerKnown_) return peer_;
  PeerIdentity peer = AskPeer();
  // A peer the kernel could not name is asked about again next time.
  if (peer.userKnown) {
    peer_ = peer;
    peerKnown_ = true;
  }
  return peer;
}

PeerIdentity UnixDataConnection::AskPeer() const {
#if defined(SO_PEERCRED)
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return PeerIdentity{};
  }
  // A peer in another pid namespace is given as pid 0: unknown here.
  if (credentials.pid <= 0) return PeerIdentity::OfUser(std::to_string(credentials.uid));
  return PeerIdentity::Of(static_cast<long>(credentials.pid), std::to_string(credentials.uid));
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd_, &uid, &gid) != 0) return PeerIdentity{};
  return PeerIdentity::OfUser(std::to_string(uid));
#endif
}

std::string UnixDataConnection::PeerDescription() const { return Peer().Describe(); }

}  // namespace brix::corekit::wirex
