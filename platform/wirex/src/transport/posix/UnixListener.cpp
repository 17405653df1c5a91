#include "transport/posix/UnixListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "core/LogCodes.h"
#include "core/LiveCounters.h"
#include "core/PeerEntryLimiter.h"
#include "core/RuntimeOptions.h"
#include "transport/PeerTrust.h"
#include "transport/posix/PosixError.h"
#include "transport/posix/RuntimeFolder.h"
#include "transport/posix/UnixDataConnection.h"
#include "wire/Frame.h"

namespace brix::corekit::wirex {

namespace {

std::atomic<UnixListener::AfterBindHook> afterBindHook{nullptr};

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
    throw std::invalid_argument("service socket path " + path + " does not fit a Unix socket address");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Closes a descriptor unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// An exclusive lock for as long as it lives, on a lock file inside the
// socket folder: the look-at-the-path, take-over and bind steps of one
// Start never interleave with those of another listener in any process.
// The file is created private (0600) and used only when it is a plain file
// of this user that nobody else may open, so no other user can hold the
// lock, whatever the folder's mode lets them read. It is waited for at most
// `timeoutMs` (the connect timeout), then the Start fails.
class FolderLock {
 public:
  FolderLock(const RuntimeFolder::Handle& folder, int timeoutMs) {
    const std::string file = folder.path() + "/" + UnixListener::kLockFileName;
    fd_.reset(::openat(folder.fd(), UnixListener::kLockFileName,
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd_.get() < 0) {
      const int error = errno;
      throw std::runtime_error("runtime folder " + folder.path() + ": lock file " + file + " cannot be opened: " +
                               (error == ELOOP ? std::string("it is a symbolic link") : ErrnoText(error)));
    }
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) {
      throw std::runtime_error("runtime folder " + folder.path() + ": lock file " + file +
                               " cannot be examined: " + ErrnoText(errno));
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
      throw std::runtime_error("runtime folder " + folder.path() + ": lock file " + file +
                               " is not a file private to this user (owner uid " + std::to_string(info.st_uid) +
                               "); another user could hold it: remove it");
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EWOULDBLOCK) {
        throw std::runtime_error("runtime folder " + folder.path() + ": lock file " + file +
                                 " cannot be locked: " + ErrnoText(error));
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        throw std::runtime_error("runtime folder " + folder.path() + ": lock file " + file +
                                 " is held by another process of this user for more than " +
                                 std::to_string(timeoutMs) +
                                 " ms (WIREX_CONNECT_TIMEOUT_MS); is another server starting there stuck?");
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  // Closing the descriptor releases the lock.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  Fd fd_;
};

// What a non-blocking connect to the path says about the socket file there.
enum class Probe { kLive, kStale, kUnknown };

// For a live server that took the probe, `owner` tells who it is when the
// kernel says so: "(pid P)", or "of another user (pid P uid U)".
Probe ProbeSocket(const sockaddr_un& address, int& error, std::string& owner) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    error = errno;
    return Probe::kUnknown;
  }
  // Non-blocking, so a live server with a full backlog (EAGAIN) cannot stall
  // Start: it counts as live.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const PeerIdentity server = UnixDataConnection(fd.release(), UnixDataConnection::CloseOnExecSet{}).Peer();
    switch (PeerTrust::Check(server)) {
      case PeerTrust::Verdict::kOtherUser:
        owner = "of another user (" + server.Describe() + ")";
        break;
      case PeerTrust::Verdict::kTrusted:
        if (server.pidKnown) owner = "(pid " + std::to_string(server.pid) + ")";
        break;
      case PeerTrust::Verdict::kUserUnknown:
        break;
    }
    return Probe::kLive;
  }
  error = errno;
  if (error == EAGAIN || error == EINPROGRESS) return Probe::kLive;
  if (error == ECONNREFUSED || error == ENOENT) return Probe::kStale;
  return Probe::kUnknown;
}

// Makes the name free for bind: nothing there, or a dead server's socket
// (removed here). Throws when a live server owns it or it is not a socket.
// Everything goes through the folder's descriptor.
void TakeOver(const RuntimeFolder::Handle& folder, const std::string& name, const std::string& path,
              const sockaddr_un& address) {
  struct stat info {};
  if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw std::runtime_error("service socket " + path + " cannot be examined: " + ErrnoText(errno));
  }
  if (!S_ISSOCK(info.st_mode)) {
    throw std::runtime_error("service socket path " + path + " exists and is not a socket; refusing to replace it");
  }
  int error = 0;
  std::string owner;
  switch (ProbeSocket(address, error, owner)) {
    case Probe::kLive:
      throw std::runtime_error("service socket " + path + " is already served by a live process" +
                               (owner.empty() ? "" : " " + owner));
    case Probe::kStale:
      if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
        throw std::runtime_error("stale service socket " + path + " cannot be removed: " + ErrnoText(errno));
      }
      return;
    case Probe::kUnknown:
      break;
  }
  throw std::runtime_error("service socket " + path + " exists and cannot be checked: " + ErrnoText(error));
}

// Tells a refused peer why, in one frame it may read before its hello is
// answered, and never waits for it: a fresh socket has room for this much,
// and a peer that left simply misses it.
void TellRefused(UnixDataConnection& dataConnection, const std::string& reason) {
  dataConnection.SetDeadline(std::chrono::steady_clock::now());
  Frame::WriteText(dataConnection, FrameKind::kRefused, 0, reason);
}

}  // namespace

UnixListener::UnixListener(std::string path, Ipc::IServerListener& listener)
    : LocalListener(std::move(path), listener, "UnixListener") {}

UnixListener::~UnixListener() { Stop(); }

const char* const UnixListener::kLockFileName = ".wirex-lock";

void UnixListener::SetAfterBindHookForTests(AfterBindHook hook) { afterBindHook.store(hook); }

void UnixListener::OpenEndpoint() {
  AddressOf(Path());  // refuses a path that does not fit before anything is made
  RuntimeFolder::Handle folder = RuntimeFolder::OpenForServer(RuntimeFolder::FolderOf(Path()));
  const std::string name = RuntimeFolder::NameOf(Path());
  const std::string entry = folder.EntryAddress(name);
  if (name.empty() || entry.empty()) {
    throw std::invalid_argument("service socket path " + Path() + " does not fit a Unix socket address");
  }
  const sockaddr_un address = AddressOf(entry);

  Fd listenFd;
  Fd wakeRead;
  Fd wakeWrite;
  struct stat bound {};
  {
    FolderLock folderLock(folder, CurrentRuntimeOptions().settings.connectTimeoutMs);
    TakeOver(folder, name, Path(), address);

    listenFd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listenFd.get() < 0) throw std::runtime_error("service socket " + Path() + ": socket: " + ErrnoText(errno));
    // The file bind creates takes the socket's own mode (less the umask):
    // it is private from its first moment, and no mode is ever changed by
    // name afterwards, where another user could have put a link instead.
    if (::fchmod(listenFd.get(), 0600) != 0) {
      throw std::runtime_error("service socket " + Path() + " cannot be made private: " + ErrnoText(errno));
    }
    if (::bind(listenFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("service socket " + Path() + " cannot be bound: " + ErrnoText(errno));
    }
    if (const AfterBindHook hook = afterBindHook.load()) hook(Path());
    // What now bears the name must be the socket just bound: a socket of
    // this user, private, and new (bind fails on an existing name, and in a
    // folder of this user that others cannot write, or a sticky one, nobody
    // else can remove or rename it). Anything else is left alone.
    if (::fstatat(folder.fd(), name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("service socket " + Path() + " cannot be examined after bind: " + ErrnoText(errno));
    }
    if (!S_ISSOCK(bound.st_mode) || bound.st_uid != ::geteuid()) {
      throw std::runtime_error("service socket " + Path() +
                               " was replaced or changed right after it was bound; refusing to serve on it");
    }
    // From here on the file is ours: any failure removes it again, if it is
    // still the one bound.
    struct Unbind {
      const RuntimeFolder::Handle& folder;
      const std::string& name;
      const struct stat& bound;
      bool armed = true;
      ~Unbind() {
        struct stat now {};
        if (armed && ::fstatat(folder.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == bound.st_dev && now.st_ino == bound.st_ino) {
          ::unlinkat(folder.fd(), name.c_str(), 0);
        }
      }
    } unbind{folder, name, bound};

    if ((bound.st_mode & 0177) != 0) {
      // A system that does not give the file the socket's own mode: the
      // mode is not changed by name afterwards, so the start fails instead.
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(bound.st_mode & 07777));
      throw std::runtime_error("service socket " + Path() + " came out of bind with mode " + mode +
                               ", not private; refusing to serve on it");
    }

    if (::listen(listenFd.get(), SOMAXCONN) != 0) {
      throw std::runtime_error("service socket " + Path() + " cannot listen: " + ErrnoText(errno));
    }
    if (driven_) {
      // Whoever drives it reaches the socket only once Start has returned.
      std::lock_guard<std::mutex> lock(driveMutex_);
      closing_.store(false, std::memory_order_relaxed);
      listenFd_ = listenFd.get();
    } else {
      int pipeFds[2];
      if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("service socket " + Path() + ": wake-up pipe: " + ErrnoText(errno));
      }
      wakeRead.reset(pipeFds[0]);
      wakeWrite.reset(pipeFds[1]);

      listenFd_ = listenFd.get();
      wakeRead_ = wakeRead.get();
      wakeWrite_ = wakeWrite.get();
      try {
        StartAcceptThread([this] { AcceptLoop(); });
      } catch (...) {
        listenFd_ = wakeRead_ = wakeWrite_ = -1;
        throw;
      }
    }
    unbind.armed = false;
  }
  listenFd.release();
  wakeRead.release();
  wakeWrite.release();
  folder_ = std::move(folder);
  name_ = name;
  device_ = bound.st_dev;
  inode_ = bound.st_ino;
}

void UnixListener::WakeAcceptLoop() {
  if (driven_) {
    // From here no AcceptWaiting begins; those inside end after their
    // current peer, and only then may the socket be closed.
    std::unique_lock<std::mutex> lock(driveMutex_);
    closing_.store(true, std::memory_order_relaxed);
    driveDone_.wait(lock, [this] { return inside_ == 0; });
    return;
  }
  const char byte = 1;
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void UnixListener::CloseEndpoint() {
  // Unlinked only while it is still the file this listener bound: a server
  // that took the name over meanwhile keeps its socket. No folder lock is
  // needed (so a stop never waits on anyone): the listening socket, still
  // open here, answers every other Start's probe, so no other listener
  // takes the name over before the unlink; and it pins the inode, so no new
  // file can have been given the same number.
  struct stat info {};
  if (::fstatat(folder_.fd(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == device_ &&
      info.st_ino == inode_) {
    if (::unlinkat(folder_.fd(), name_.c_str(), 0) != 0 && errno != ENOENT) {
      internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogEndpointError,
                         "service socket " + Path() + " cannot be removed: " + ErrnoText(errno));
    }
  }
  std::lock_guard<std::mutex> lock(driveMutex_);
  for (const int fd : {listenFd_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) ::close(fd);
  }
  listenFd_ = wakeRead_ = wakeWrite_ = -1;
  folder_ = RuntimeFolder::Handle();
}

bool UnixListener::DriveFromOutside() {
  driven_ = true;
  return true;
}

int UnixListener::AcceptOne(bool& empty, bool& pause) {
  static const char* const kFunction = WIREX_FUNCTION;
  empty = pause = false;
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    reported_.store(false, std::memory_order_relaxed);
    return fd;
  }
  const int error = errno;
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      empty = true;
      return -1;
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return -1;  // the peer gave up: try again
    default:
      break;
  }
  if (!reported_.exchange(true, std::memory_order_relaxed)) {
    const bool shortage = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                       "service socket " + Path() + ": cannot accept a peer: " + ErrnoText(error) +
                           (shortage ? "; retrying shortly" : ""));
  }
  pause = true;
  return -1;
}

LocalListener::Accepting UnixListener::AcceptWaiting(std::size_t most, bool readable) {
  static const char* const kFunction = WIREX_FUNCTION;
  {
    std::lock_guard<std::mutex> lock(driveMutex_);
    if (!driven_ || closing_.load(std::memory_order_relaxed) || listenFd_ < 0) return Accepting::kStopped;
    ++inside_;
  }
  struct Leave {
    UnixListener& listener;
    ~Leave() {
      std::lock_guard<std::mutex> lock(listener.driveMutex_);
      if (--listener.inside_ == 0) listener.driveDone_.notify_all();
    }
  } leave{*this};
  const DrivingHere here(*this);
  if (!readable) {
    // An error state of the listening socket would be reported again at
    // once: paced like a shortage.
    if (!reported_.exchange(true, std::memory_order_relaxed)) {
      internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                         "service socket " + Path() + " reports an error state");
    }
    return Accepting::kPause;
  }
  // Every attempt counts against the bound, a peer that gave up too.
  for (std::size_t tried = 0; tried < most; ++tried) {
    if (closing_.load(std::memory_order_relaxed)) return Accepting::kStopped;
    bool empty = false;
    bool pause = false;
    const int fd = AcceptOne(empty, pause);
    if (fd >= 0) {
      Admit(fd);
    } else if (empty) {
      return Accepting::kDrained;
    } else if (pause) {
      return Accepting::kPause;
    }
  }
  return Accepting::kMore;
}

void UnixListener::AcceptLoop() {
  static const char* const kFunction = WIREX_FUNCTION;
  // After a resource shortage the loop waits on the wake pipe alone for a
  // while instead of polling a listening socket that stays readable, so it
  // never spins; one log entry per shortage, not per retry.
  bool backingOff = false;
  for (;;) {
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    const int n = ::poll(fds, backingOff ? 1 : 2, backingOff ? kBackoffMs : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (!reported_.exchange(true, std::memory_order_relaxed)) {
        internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                           "service socket " + Path() + ": waiting for peers failed: " + ErrnoText(error));
      }
      // poll itself failed, so it cannot pace the retry either.
      ::usleep(kBackoffMs * 1000);
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) return;
    if (backingOff) {
      backingOff = false;
    } else if ((fds[1].revents & POLLIN) == 0) {
      // An error state of the listening socket would be reported again at
      // once: pace it like a shortage.
      if (!reported_.exchange(true, std::memory_order_relaxed)) {
        internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                           "service socket " + Path() + " reports an error state");
      }
      backingOff = true;
      continue;
    }
    bool empty = false;
    bool pause = false;
    const int fd = AcceptOne(empty, pause);
    // Nothing waits (another wake-up took it) or the peer gave up: wait again.
    if (fd < 0) {
      backingOff = pause;
      continue;
    }
    Admit(fd);
  }
}

void UnixListener::Admit(int fd) {
  static const char* const kFunction = WIREX_FUNCTION;
  // accept4 made it close-on-exec and blocking (its flags, not the
  // listening socket's O_NONBLOCK, decide), so neither is read again.
  std::shared_ptr<UnixDataConnection> dataConnection;
  try {
    dataConnection = std::make_shared<UnixDataConnection>(fd, UnixDataConnection::CloseOnExecSet{});
  } catch (const std::exception& e) {
    ::close(fd);
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                       "service socket " + Path() + ": cannot take a peer: " + e.what());
    return;
  }
  const PeerIdentity peer = dataConnection->Peer();
  const std::string self = PeerTrust::ThisUser();
  switch (PeerTrust::Check(peer, self)) {
    case PeerTrust::Verdict::kTrusted:
      break;
    case PeerTrust::Verdict::kUserUnknown:
      LiveCounters::Count(LiveCounters::Event::kRefusedCredentials);
      PeerEntryLimiter::Log(__FILE__, __LINE__, kFunction, internal::kLogPeerRefused,
                            "refused a connection to " + Path() + ": the peer's credentials cannot be read");
      TellRefused(*dataConnection, "the server cannot read this client's credentials");
      return;
    case PeerTrust::Verdict::kOtherUser: {
      LiveCounters::Count(LiveCounters::Event::kRefusedOtherUser);
      // Logged before the peer is told and the descriptor closes, so the peer
      // learns of its refusal only once the entry is written.
      PeerEntryLimiter::Log(__FILE__, __LINE__, kFunction, internal::kLogPeerRefused,
                            "refused a connection to " + Path() + " from " + peer.Describe() +
                                ": the server runs as uid " + self);
      TellRefused(*dataConnection,
                  "the server serves only its own user (uid " + self + "); this client runs as uid " + peer.user);
      return;
    }
  }
  try {
    Hand(std::move(dataConnection));
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                       "service socket " + Path() + ": a peer could not be served: " + e.what());
  } catch (...) {
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                       "service socket " + Path() + ": a peer could not be served");
  }
}

}  // namespace brix::corekit::wirex
