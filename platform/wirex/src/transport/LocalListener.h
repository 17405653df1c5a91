#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Internal.h"
#include "transport/NativeDataConnection.h"

namespace brix::corekit::wirex {

namespace Ipc {
class IServerListener;
}  // namespace Ipc

// Publishes one endpoint of the platform's local transport and hands each
// accepted peer of the same user to the Ipc::IServerListener it was made for.
// That listener must outlive this object, or at least its Stop: Stop (and so
// the destructor) ends with listener.Disconnected(), so the owner stops this
// object explicitly before it starts tearing the listener down. Start and
// Stop may be called from any thread except the accept thread (not from
// inside ClientConnected).
//
// This class runs the start and stop of every platform's listener (stopped,
// running, stopping; one accept thread per run, none for a listener driven
// from outside, see DriveFromOutside); a platform supplies only
// its steps: taking the endpoint, waking its accept loop, giving the endpoint
// up. Each platform's destructor calls Stop: its steps are gone by the time
// this class's destructor runs.
class WIREX_INTERNAL_API LocalListener {
 public:
  virtual ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Takes the endpoint and starts accepting. Throws std::runtime_error when
  // a live server already holds it or it cannot be set up; std::logic_error
  // when already started or called on the accept thread.
  void Start();
  // Stops accepting and joins the accept thread, gives the endpoint up, then
  // calls listener.Disconnected() with no lock held. Idempotent: only the
  // Stop that ends a running listener calls Disconnected; a concurrent Stop
  // waits for it to finish. Data connections already handed over are not
  // touched.
  void Stop();

  const std::string& Path() const { return endpoint_; }

  // Where the runtime's own host takes each accepted peer, as the
  // platform's own type, in place of the listener's ClientConnected (which
  // still gets Disconnected). Given before Start; called on the accept
  // thread, as ClientConnected is.
  using Accepted = std::function<void(std::shared_ptr<NativeDataConnection>)>;
  void HandAcceptedTo(Accepted accepted) { accepted_ = std::move(accepted); }

  // What one AcceptWaiting did, and what its driver does next: kDrained,
  // nothing more waits (wait for the next readiness); kMore, the batch's
  // bound was reached with peers still waiting (come back after other
  // work); kPause, out of descriptors or memory, or the endpoint is in an
  // error state: stop watching it for kBackoffMs, so it is not spun on
  // (one entry says so, not one per retry); kStopped, the listener stops.
  enum class Accepting { kDrained, kMore, kPause, kStopped };
  static constexpr int kBackoffMs = 100;
  // Given before Start: true asks that this listener run no accept thread of
  // its own; whoever drives it watches ListeningFd() for readiness and then
  // calls AcceptWaiting (the host's event loop on Linux). False on a
  // platform whose listener cannot be driven so (its accept thread runs as
  // before, Windows' among them).
  virtual bool DriveFromOutside() { return false; }
  // The descriptor to watch while running (driven from outside only); -1
  // otherwise. It stays open until Stop has seen every AcceptWaiting out.
  virtual int ListeningFd() const { return -1; }
  // Driven from outside: accepts without blocking at most `most` peers that
  // wait, checks each and hands it on (HandAcceptedTo, else ClientConnected)
  // on the calling thread, as the accept thread would. `readable` false: the
  // readiness came without input (an error state). Any thread, several at
  // once; Stop waits for those inside it before it closes the descriptor,
  // and refuses to run from inside it.
  virtual Accepting AcceptWaiting(std::size_t most, bool readable);

 protected:
  // `kind` names the platform's class in the errors of Start and Stop.
  LocalListener(std::string endpoint, Ipc::IServerListener& listener, const char* kind);

  // Start's step, run under this object's lock while it is stopped: takes
  // the endpoint and, as its last step that may fail, starts the accept loop
  // with StartAcceptThread. What it throws leaves nothing of the run behind.
  virtual void OpenEndpoint() = 0;
  // Stop's first step, with no lock held: makes the accept loop return, also
  // from a pause or a wait for peers.
  virtual void WakeAcceptLoop() = 0;
  // Stop's step once the accept thread has been joined, with no lock held:
  // gives the endpoint up and frees what OpenEndpoint made.
  virtual void CloseEndpoint() = 0;

  // From OpenEndpoint: runs `loop` on the accept thread of this run.
  void StartAcceptThread(std::function<void()> loop);
  Ipc::IServerListener& Listener() const { return listener_; }
  // From the accept thread: hands an accepted peer on (HandAcceptedTo, else
  // the listener's ClientConnected). What that throws passes.
  void Hand(std::shared_ptr<NativeDataConnection> dataConnection);
  // Held by AcceptWaiting on its thread while it runs: Start and Stop refuse
  // to run there, as on the accept thread (Stop would wait for itself).
  class DrivingHere {
   public:
    explicit DrivingHere(const LocalListener& listener);
    ~DrivingHere();
    DrivingHere(const DrivingHere&) = delete;
    DrivingHere& operator=(const DrivingHere&) = delete;

   private:
    const LocalListener* const previous_;
  };

 private:
  enum class State { kStopped, kRunning, kStopping };

  const std::string endpoint_;
  Ipc::IServerListener& listener_;
  const char* const kind_;
  Accepted accepted_;

  std::mutex mutex_;  // guards the members below
  std::condition_variable stopped_;
  State state_ = State::kStopped;
  std::thread thread_;
  // Kept apart from thread_ (which Stop moves out before joining), so that
  // Start and Stop can refuse to run on the accept thread at any time.
  std::thread::id acceptThread_;
};

}  // namespace brix::corekit::wirex
