#pragma once

#include <atomic>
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

// The Linux ServerLoop: the workers wait in epoll_wait on an epoll set that
// holds the sessions' sockets (one-shot, so one worker at a time reads a
// socket), an eventfd for posted tasks and the stop, and the timerfd of the
// tick. The loop can split its workers into groups, each with a set of its
// own and its share of the sockets, so that fewer contend for one set; it
// makes one group today, since a connection's calls run on its group's
// workers only and small groups would let a few slow calls hold up their
// connection while other groups idle. A worker woken by a socket reads what
// is there, re-arms the socket (so another worker can take that
// connection's next request while this one serves), posts all requests but
// the last to the other workers and serves the last itself: a lone caller's
// request is read and served by the same thread, with no hand-off.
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
  // The sockets of one group of workers, and the tasks posted to it.
  struct Group {
    int epoll = -1;
    int wake = -1;
    std::mutex mutex;  // guards tasks
    std::deque<std::function<void()>> tasks;
  };
  // What an epoll event of a session points to. Only the worker that holds
  // the socket's one-shot event (or Stop, once the workers are gone) removes
  // it, so a worker reaches it without a lock.
  struct Watch {
    std::shared_ptr<ServerSession> session;
    int fd;
    Group* group;
    // Raised before each re-arm and read when an event arrives: the kernel
    // orders the two workers, this makes the order one the thread sanitizer
    // can see too.
    std::atomic<unsigned> handoffs{0};
  };

  void Run(Group& group);
  void OnWake(Group& group);
  void OnTimer();
  void OnSession(Watch& watch, std::vector<std::uint8_t>& buffer);
  void Arm(int epoll, int fd, void* tag, bool add, bool session);
  // Leaves the set; the session is handed back so that it is released with
  // no lock held (its destructor may reach back into the loop).
  std::shared_ptr<ServerSession> Remove(Watch& watch);
  void PostTo(Group& group, std::function<void()> task);

  const std::size_t workers_;
  const std::function<void()> tick_;
  std::vector<std::unique_ptr<Group>> groups_;
  int timer_ = -1;

  std::mutex mutex_;  // guards everything below
  std::unordered_map<Watch*, std::unique_ptr<Watch>> watches_;
  std::size_t nextGroup_ = 0;
  bool stopping_ = false;
  bool tickArmed_ = false;
  std::chrono::steady_clock::time_point tickAt_{};
  std::vector<std::thread> threads_;
};

}  // namespace brix::corekit::wirex
