#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Internal.h"
#include "ServerLoop.h"

namespace brix::corekit::wirex {

// The Linux ServerLoop: every worker waits in epoll_wait on one epoll set
// that holds the sessions' sockets (one-shot, so one worker at a time reads
// a socket), an eventfd for posted tasks and a timerfd for the tick. A
// worker woken by a socket reads what is there, re-arms the socket (so
// another worker can take that connection's next request while this one
// serves), posts all requests but the last to the other workers and serves
// the last itself: a lone caller's request is read and served by the same
// thread, with no hand-off.
//
// Lifetime: each worker holds the loop, so a worker that stops the loop
// from inside a call (it detaches itself) still finds it when it returns.
class WIREX_INTERNAL_API EpollServerLoop final : public ServerLoop,
                                                 public std::enable_shared_from_this<EpollServerLoop> {
 public:
  // Makes the epoll set and its descriptors; Start starts the workers.
  // Throws std::runtime_error when the system refuses either.
  EpollServerLoop(std::size_t workers, std::function<void()> tick);
  ~EpollServerLoop() override;
  EpollServerLoop(const EpollServerLoop&) = delete;
  EpollServerLoop& operator=(const EpollServerLoop&) = delete;

  void Start();
  void Add(const std::shared_ptr<ServerSession>& session) override;
  void Post(std::function<void()> task) override;
  void ScheduleTick(int milliseconds) override;
  void Stop() override;
  std::size_t Workers() const override { return workers_; }

 private:
  struct Watched {
    std::shared_ptr<ServerSession> session;
    int fd;
  };

  void Run();
  void OnWake();
  void OnTimer();
  void OnSession(std::uint64_t key, std::vector<std::uint8_t>& buffer);
  void Arm(int fd, std::uint64_t key, bool add);
  // Leaves the set; the session is handed back so that it is released with
  // no lock held (its destructor may reach back into the loop).
  std::shared_ptr<ServerSession> Remove(std::uint64_t key);
  static void RunGuarded(const std::function<void()>& task);

  const std::size_t workers_;
  const std::function<void()> tick_;
  int epoll_ = -1;
  int wake_ = -1;
  int timer_ = -1;

  std::mutex mutex_;  // guards everything below
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::uint64_t nextKey_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool tickArmed_ = false;
  std::chrono::steady_clock::time_point tickAt_{};
  std::vector<std::thread> threads_;
};

}  // namespace brix::corekit::wirex
