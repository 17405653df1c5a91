#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "core/Internal.h"
#include "transport/LocalListener.h"
#include "transport/NativeDataConnection.h"

namespace brix::corekit::wirex {

class ServerSession;

// The platform's half of serving accepted data connections: the threads and the reads.
// A bounded pool of workers serves every session of a host; a session that
// is idle costs no thread. Whenever a session's data connection has bytes, a worker
// reads what is there (one read for any number of whole frames) and hands
// it to ServerSession::Take; the requests that come out are served by
// ServerSession::Serve on the workers, several at once, so a slow call
// holds up no other call of its connection or of any other. Where it keeps
// the latency, the worker that read a lone request serves it itself.
// One implementation per platform is linked in: epoll on Linux, an I/O
// completion port on Windows.
// Thread-safe.
class WIREX_INTERNAL_API ServerLoop {
 public:
  virtual ~ServerLoop();

  // Serves `session` until its data connection ends; the loop drops it then.
  // `dataConnection` is the session's, as the platform's own type (the
  // session holds it); null for one of another kind, which no loop serves.
  // Throws std::runtime_error when the data connection cannot be watched.
  virtual void Add(const std::shared_ptr<ServerSession>& session, NativeDataConnection* dataConnection) = 0;
  // Runs `task` on a worker (queued while every worker is busy).
  virtual void Post(std::function<void()> task) = 0;
  // Runs the loop's tick once on a worker, `milliseconds` from now; a tick
  // already scheduled earlier stays.
  virtual void ScheduleTick(int milliseconds) = 0;

  // Taking new peers on the workers, where the platform's loop can (epoll):
  // the listener then runs no accept thread (LocalListener::DriveFromOutside).
  // False where the listener keeps its own (the completion port's).
  virtual bool TakesListeners() const { return false; }
  // A listener's step (LocalListener::AcceptWaiting, bounded by `most`).
  using AcceptStep = std::function<LocalListener::Accepting(std::size_t most, bool readable)>;
  // Watches the running listener's `fd`: a worker calls `step` when peers
  // wait, then reads each new session's first bytes itself. Throws
  // std::runtime_error when the descriptor cannot be watched.
  virtual void WatchListener(int fd, AcceptStep step);
  // Stops watching `fd` before its listener stops (which closes it): no
  // step of it begins afterwards. Nothing for a descriptor not watched.
  virtual void UnwatchListener(int fd);
  // Stops serving and joins the workers (running calls finish first),
  // except the calling thread when it is one of them: it ends by itself
  // once its task returns. Idempotent.
  virtual void Stop() = 0;
  virtual std::size_t Workers() const = 0;
  // For the live view: the workers inside a task now and those in the pool.
  virtual void CountWorkers(std::size_t& busy, std::size_t& live) const = 0;

  // The platform's loop with `workers` threads, and up to `mostWorkers`
  // while calls block (WorkerPool); `tick` runs on a worker when scheduled.
  static std::shared_ptr<ServerLoop> Make(std::size_t workers, std::size_t mostWorkers, std::function<void()> tick);

 protected:
  // Runs `task` on a worker: what it throws is logged (under `function`),
  // never let out of the worker. A template, so that a request's way through
  // a loop makes no std::function (nor its allocation).
  template <typename Task>
  static void RunGuarded(const Task& task, const char* function) {
    try {
      task();
    } catch (const std::exception& e) {
      LogGuarded(function, e.what());
    } catch (...) {
      LogGuarded(function, nullptr);
    }
  }
  // The entry of RunGuarded for what a task threw (`what` null: not a
  // std::exception).
  static void LogGuarded(const char* function, const char* what);
};

}  // namespace brix::corekit::wirex
