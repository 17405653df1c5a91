#pragma once
// Publishes a service on its named pipe and hands each connected peer of the
// same user to an Ipc::IServerListener.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brix/corekit/wirex/Ipc/IServerListener.h"
#include "core/Internal.h"
#include "transport/LocalListener.h"

namespace brix::corekit::wirex {

// The listener must outlive this object, or at least its Stop: Stop (and so
// the destructor) ends with listener.Disconnected(), so the owner stops this
// object explicitly before it starts tearing the listener down.
// Start and Stop may be called from any thread except the accept thread, i.e.
// not from inside ClientConnected.
// There are no stale endpoints on Windows: a pipe and the claim on its name
// end with the last handle to them, at the latest when their process dies,
// so nothing is taken over or removed here.
class WIREX_INTERNAL_API PipeListener : public LocalListener {
 public:
  PipeListener(std::string endpoint, Ipc::IServerListener& listener);
  ~PipeListener() override;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Claims the endpoint, creates its first instance (private to this user,
  // local clients only) and starts the accept thread. Throws
  // std::runtime_error when a live server already serves the endpoint or
  // the pipe cannot be set up; std::logic_error when already started or when
  // called on the accept thread.
  void Start() override;
  // Stops accepting and joins the accept thread (its pending instance is
  // cancelled and closed), gives up the claim, then calls
  // listener.Disconnected() (with no lock held). Idempotent: only the Stop
  // that ends a running listener calls Disconnected; a concurrent Stop waits
  // for it to finish. Connections already handed over are not touched.
  void Stop() override;

  const std::string& Path() const override { return endpoint_; }

 private:
  enum class State { kStopped, kRunning, kStopping };
  // The Windows objects of one run; defined with the accept loop.
  struct Run;

  void AcceptLoop(Run& run);
  // Checks the peer of a connected instance and hands it over or closes it.
  void Admit(void* pipe);

  const std::string endpoint_;
  Ipc::IServerListener& listener_;

  std::mutex mutex_;  // guards state_ and the members below it
  std::condition_variable stopped_;
  State state_ = State::kStopped;
  // Made by Start before the accept thread exists and destroyed by Stop
  // after it has been joined, so that thread uses it without the lock.
  std::unique_ptr<Run> run_;
  std::thread thread_;
  // Kept apart from thread_ (which Stop moves out before joining), so that
  // Start and Stop can refuse to run on the accept thread at any time.
  std::thread::id acceptThread_;
};

}  // namespace brix::corekit::wirex
