#pragma once
// Test-only: runs work on threads and waits for all of it with a generous
// bound that only means "hung". Nothing here paces a test; a thread that
// does not finish within the bound is left behind (detached) so that the
// failing test can still report, instead of hanging the whole run.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vpbc_reliability {

using namespace std::chrono_literals;

// Anything that takes longer than this is taken to be hung.
constexpr std::chrono::seconds kHungAfter{20};

class ThreadGroup {
 public:
  ThreadGroup() : state_(std::make_shared<State>()) {}
  ~ThreadGroup() { JoinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts `work` on a new thread. `name` appears in the report of a hang.
  void Spawn(std::string name, std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->running.push_back(name);
    }
    // The thread shares the state, so a thread left behind after a hang
    // never touches a destroyed group.
    threads_.emplace_back([state = state_, name = std::move(name), work = std::move(work)] {
      work();
      std::lock_guard<std::mutex> lock(state->mutex);
      for (auto it = state->running.begin(); it != state->running.end(); ++it)
        if (*it == name) {
          state->running.erase(it);
          break;
        }
      state->changed.notify_all();
    });
  }

  // Waits for every thread; true when all ended within `bound`. Otherwise
  // the threads are detached and `hung` names the ones still running.
  bool JoinAll(std::chrono::milliseconds bound = kHungAfter, std::string* hung = nullptr) {
    bool done = false;
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      done = state_->changed.wait_for(lock, bound, [&] { return state_->running.empty(); });
      if (!done && hung != nullptr) {
        hung->clear();
        for (const auto& name : state_->running) *hung += (hung->empty() ? "" : ", ") + name;
      }
    }
    for (std::thread& t : threads_) {
      if (done)
        t.join();
      else
        t.detach();
    }
    threads_.clear();
    return done;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> running;
  };
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// Runs `work` on a thread of its own; true when it ended within `bound`.
inline bool CompletesWithin(std::function<void()> work, std::chrono::milliseconds bound = kHungAfter) {
  ThreadGroup group;
  group.Spawn("work", std::move(work));
  return group.JoinAll(bound);
}

}  // namespace vpbc_reliability
