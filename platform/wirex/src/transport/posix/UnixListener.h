#pragma once
// Publishes a service on its Unix socket and hands each accepted peer of the
// same user to an Ipc::IServerListener.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "brix/corekit/wirex/Ipc/IServerListener.h"
#include "core/Internal.h"
#include "transport/LocalListener.h"
#include "transport/posix/RuntimeFolder.h"

namespace brix::corekit::wirex {

// Start (see LocalListener) makes sure the folder exists and suits a server
// (RuntimeFolder::OpenForServer: ours, and writable by no other user unless
// sticky), takes over a stale socket file left by a dead server, binds the
// socket (private, mode 0600, from its creation) and starts the accept
// thread. Everything inside the folder is reached through its descriptor.
// Start throws std::runtime_error when a live process already serves the
// path, when the path is something other than a socket, when the folder is
// refused, when the name was replaced right after bind, or when the socket
// cannot be set up. Starts of listeners in one folder are serialised by a
// lock file private to the user (kLockFileName), waited for at most the
// connect timeout, so two servers starting together never both take over.
// Stop removes the socket file if it is still the one this object bound
// (waiting on no lock).
//
// Driven from outside (DriveFromOutside before Start: the host's epoll loop
// does so), no accept thread runs: the listening socket is non-blocking,
// AcceptWaiting takes what waits in bounded batches, and Stop, once no
// AcceptWaiting can begin any more, waits for those inside one before the
// socket is closed.
class WIREX_INTERNAL_API UnixListener : public LocalListener {
 public:
  UnixListener(std::string path, Ipc::IServerListener& listener);
  ~UnixListener() override;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // The lock file in the socket folder; a service of this name cannot be
  // published there.
  static const char* const kLockFileName;

  // For tests: called on the starting thread right after bind, before the
  // name is checked to be the socket just bound (nullptr: none).
  using AfterBindHook = void (*)(const std::string& path);
  static void SetAfterBindHookForTests(AfterBindHook hook);

  bool DriveFromOutside() override;
  int ListeningFd() const override { return listenFd_; }
  Accepting AcceptWaiting(std::size_t most, bool readable) override;

 private:
  void OpenEndpoint() override;
  void WakeAcceptLoop() override;
  void CloseEndpoint() override;
  void AcceptLoop();
  // One accept4 of the non-blocking listening socket: the descriptor, or -1
  // and `empty` (nothing waits), `pause` (a shortage or another failure,
  // logged once until a peer is accepted again), or neither (the peer gave
  // up: try again).
  int AcceptOne(bool& empty, bool& pause);
  // Checks the peer of an accepted descriptor and hands it over or closes it.
  void Admit(int fd);

  // Set by OpenEndpoint before the accept thread exists and released by
  // CloseEndpoint after it has been joined, so that thread reads them
  // without a lock.
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  RuntimeFolder::Handle folder_;
  std::string name_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // A failure of accepting has been logged and no peer accepted since.
  std::atomic<bool> reported_{false};

  bool driven_ = false;  // fixed before Start
  std::mutex driveMutex_;  // guards inside_, and closing_'s and listenFd_'s changes
  std::condition_variable driveDone_;
  std::size_t inside_ = 0;  // AcceptWaiting calls running
  // Set by Stop: no AcceptWaiting begins, and those inside end after their
  // current peer.
  std::atomic<bool> closing_{false};
};

}  // namespace brix::corekit::wirex
