#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Internal.h"
#include "ServerLoop.h"

namespace brix::corekit::wirex {

// The Windows ServerLoop: a reading thread per named-pipe link waits for
// bytes (each read takes what the pipe has) and hands every request to a
// bounded pool of workers, which serve them concurrently; a thread of its own
// runs the tick. The bounds of the host (connections, memory, deadlines)
// apply as on Linux; an idle link still costs its reading thread here.
//
// Lifetime: every thread holds the loop, so one that stops the loop from
// inside a call (it detaches itself) still finds it when it returns.
class WIREX_INTERNAL_API ThreadServerLoop final : public ServerLoop,
                                                  public std::enable_shared_from_this<ThreadServerLoop> {
 public:
  ThreadServerLoop(std::size_t workers, std::function<void()> tick);
  ~ThreadServerLoop() override;
  ThreadServerLoop(const ThreadServerLoop&) = delete;
  ThreadServerLoop& operator=(const ThreadServerLoop&) = delete;

  void Start();
  void Add(const std::shared_ptr<ServerSession>& session) override;
  void Post(std::function<void()> task) override;
  void ScheduleTick(int milliseconds) override;
  void Stop() override;
  std::size_t Workers() const override { return workers_; }

 private:
  void RunWorker();
  void RunTimer();
  void RunReader(std::uint64_t key, const std::shared_ptr<ServerSession>& session);
  static void RunGuarded(const std::function<void()>& task);
  static void JoinAll(std::vector<std::thread>& threads);

  const std::size_t workers_;
  const std::function<void()> tick_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable work_;   // tasks posted, or stopping
  std::condition_variable timer_;  // the tick rescheduled, or stopping
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool tickArmed_ = false;
  std::chrono::steady_clock::time_point tickAt_{};
  std::vector<std::thread> threads_;  // workers and the timer
  std::uint64_t nextKey_ = 1;
  std::map<std::uint64_t, std::thread> readers_;
  std::map<std::uint64_t, std::shared_ptr<ServerSession>> sessions_;
  std::vector<std::thread> finished_;  // readers that ended by themselves
};

}  // namespace brix::corekit::wirex
