#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Internal.h"
#include "wire/FrameReader.h"

namespace brix::corekit::wirex {

class ServerSession;

// The requests a server loop has read and not yet served, queued per client
// connection (a connection's first data connection and its lanes are one
// client), so that one client's flood does not stand in front of another's
// first call. The clients with requests waiting take turns: the client whose
// turn it is gives the workers up to `batch` requests, one at a time (so a
// call that blocks holds up none of the others), then goes to the back of
// the line. And while clients with requests wait, a worker passes over any
// client that `share` workers serve already: one client holds at most that
// many while others wait. When every waiting client has its share, the next
// in line is served anyway, so no worker idles while requests wait; a client
// alone gets every worker.
//
// Bounded by the sessions' own read-ahead (ServerSession::kMaxUnanswered):
// the queue holds no more than the requests the sessions have read. Jobs hold
// their sessions (and a session its client), so a loop that stops clears the
// queue. Thread-safe.
class WIREX_INTERNAL_API FairQueue {
 public:
  struct Job {
    std::shared_ptr<ServerSession> session;
    FrameReader::Whole request;
  };
  // One client connection's waiting requests and its place in the line.
  // Made by its first session, shared by the lanes that join it.
  class Client {
   private:
    friend class FairQueue;
    std::deque<Job> jobs_;
    std::size_t serving_ = 0;   // workers serving a request of it now
    std::size_t turnLeft_ = 0;  // requests left of its turn
    bool listed_ = false;       // in the line
  };

  // Requests a client is served in one turn. Measured with 16 peers that
  // pipeline beside a good client on 15 workers (docs/performance.md): 16
  // a turn gave the good client's cycle 5 to 8 ms and the flood 480,000 to
  // 600,000 replies/s; 64 a turn 7 to 9 ms and 690,000 to 810,000, about
  // what the flood had before turns were taken.
  static constexpr std::size_t kBatch = 64;
  // The workers one client may hold while others wait: half of them, at
  // least one.
  static std::size_t ShareOf(std::size_t workers) { return workers / 2 == 0 ? 1 : workers / 2; }

  explicit FairQueue(std::size_t share, std::size_t batch = kBatch);
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues the first `count` of `requests` (moved out) of `session`, whose
  // client is `client`, at the back of that client's requests.
  void Push(const std::shared_ptr<Client>& client, const std::shared_ptr<ServerSession>& session,
            std::vector<FrameReader::Whole>& requests, std::size_t count);
  // Takes the next request to serve into `job` (and its client into
  // `client`); false when none waits. `served`: the client whose request the
  // caller has just served, or null; it no longer counts as serving it,
  // whatever this returns.
  bool Next(Client* served, std::shared_ptr<Client>& client, Job& job);
  // The caller has served a request of `served` and takes no next one.
  void Done(Client* served);
  // Requests waiting now (a hint: it may change at once).
  std::size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }
  // Every waiting request, for a loop that stops; released by the caller
  // with no lock held.
  std::vector<Job> Clear();

  std::size_t Share() const { return share_; }
  std::size_t Batch() const { return batch_; }

 private:
  const std::size_t share_;
  const std::size_t batch_;
  std::atomic<std::size_t> waiting_{0};
  std::mutex mutex_;  // guards line_ and every Client's fields
  // The clients with requests waiting, in their turns' order.
  std::deque<std::shared_ptr<Client>> line_;
};

}  // namespace brix::corekit::wirex
