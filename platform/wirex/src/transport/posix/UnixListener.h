#pragma once
// Publishes a service on its Unix socket and hands each accepted peer of the
// same user to an Ipc::IServerListener.

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "brix/corekit/wirex/Ipc/IServerListener.h"
#include "core/Internal.h"
#include "transport/LocalListener.h"
#include "transport/posix/RuntimeFolder.h"

namespace brix::corekit::wirex {

// The listener must outlive this object, or at least its Stop: Stop (and so
// the destructor) ends with listener.Disconnected(), so the owner stops this
// object explicitly before it starts tearing the listener down.
// Start and Stop may be called from any thread except the accept thread, i.e.
// not from inside ClientConnected.
class WIREX_INTERNAL_API UnixListener : public LocalListener {
 public:
  UnixListener(std::string path, Ipc::IServerListener& listener);
  ~UnixListener() override;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Makes sure the folder exists and suits a server
  // (RuntimeFolder::OpenForServer: ours, and writable by no other user
  // unless sticky), takes over a stale socket file left by a dead server,
  // binds the socket (private, mode 0600, from its creation) and starts the
  // accept thread. Everything inside the folder is reached through its
  // descriptor. Throws std::runtime_error when a live process already
  // serves the path, when the path is something other than a socket, when
  // the folder is refused, when the name was replaced right after bind, or
  // when the socket cannot be set up; std::logic_error when already started
  // or when called on the accept thread. Starts of listeners in one folder
  // are serialised by a lock file private to the user (kLockFileName),
  // waited for at most the connect timeout, so two servers starting
  // together never both take over.
  void Start() override;
  // Stops accepting and joins the accept thread, removes the socket file if
  // it is still the one this object bound (waiting on no lock), then calls
  // listener.Disconnected()
  // (with no lock held). Idempotent: only the Stop that ends a running
  // listener calls Disconnected; a concurrent Stop waits for it to finish.
  // Connections already handed over are not touched.
  void Stop() override;

  const std::string& Path() const override { return path_; }

  // The lock file in the socket folder; a service of this name cannot be
  // published there.
  static const char* const kLockFileName;

  // For tests: called on the starting thread right after bind, before the
  // name is checked to be the socket just bound (nullptr: none).
  using AfterBindHook = void (*)(const std::string& path);
  static void SetAfterBindHookForTests(AfterBindHook hook);

 private:
  enum class State { kStopped, kRunning, kStopping };

  void AcceptLoop();
  // Checks the peer of an accepted descriptor and hands it over or closes it.
  void Admit(int fd);

  const std::string path_;
  Ipc::IServerListener& listener_;

  std::mutex mutex_;  // guards state_ and the members below it
  std::condition_variable stopped_;
  State state_ = State::kStopped;
  // Set by Start before the accept thread exists and released by Stop after
  // it has been joined, so that thread reads them without the lock.
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  RuntimeFolder::Handle folder_;
  std::string name_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::thread thread_;
  // Kept apart from thread_ (which Stop moves out before joining), so that
  // Start and Stop can refuse to run on the accept thread at any time.
  std::thread::id acceptThread_;
};

}  // namespace brix::corekit::wirex
