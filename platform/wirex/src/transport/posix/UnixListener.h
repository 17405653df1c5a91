#pragma once
// Publishes a service on its Unix socket and hands each accepted peer of the
// same user to an Ipc::IServerListener.

#include <sys/types.h>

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

 private:
  void OpenEndpoint() override;
  void WakeAcceptLoop() override;
  void CloseEndpoint() override;
  void AcceptLoop();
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
};

}  // namespace brix::corekit::wirex
