#include "host/WorkerPool.h"

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace brix::corekit::wirex {

namespace {

// How long after a refused thread the pool tries again.
constexpr std::chrono::seconds kRetryAfter{1};

// The worker this thread is, if it is one.
thread_local WorkerPool::Worker* tWorker = nullptr;

}  // namespace

WorkerPool::PeerWait::PeerWait() : worker_(tWorker) {
  if (worker_ != nullptr) worker_->Idle();
}

WorkerPool::PeerWait::~PeerWait() {
  if (worker_ != nullptr) worker_->Begin();
}

WorkerPool::WorkerPool(std::size_t core, std::size_t most, std::function<void(Worker&)> body)
    : core_(core == 0 ? 1 : core), most_(most < core_ ? core_ : most), body_(std::move(body)) {}

WorkerPool::~WorkerPool() {
  // Stop has joined every thread, or detached the one it ran on; a pool
  // whose Start failed has none.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
}

void WorkerPool::Start(std::weak_ptr<void> owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = std::move(owner);
  while (live_.load(std::memory_order_relaxed) < core_ && SpawnLocked()) {
  }
  const std::size_t live = live_.load(std::memory_order_relaxed);
  if (live == 0) throw std::runtime_error("the server's workers cannot be started");
  if (live < core_) {
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                       "the server runs " + std::to_string(live) + " of " + std::to_string(core_) + " workers");
  }
  // A refusal at the start is the one entry; later ones are not logged again.
}

bool WorkerPool::SpawnLocked() {
  if (stopping_ || live_.load(std::memory_order_relaxed) >= most_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (spawnFailed_ && now - lastFailure_ < kRetryAfter) return false;
  auto owner = owner_.lock();
  if (!owner) return false;
  // Threads that retired have returned from their bodies (or are about to,
  // holding nothing of the pool's): joining them here takes no time.
  for (auto& thread : retired_) thread.join();
  retired_.clear();
  std::size_t index = workers_.size();
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    workers_.push_back(std::make_unique<Worker>());
    workers_.back()->index_ = index;
    threads_.emplace_back();
    running_.push_back(false);
  }
  Worker* const worker = workers_[index].get();
  try {
    threads_[index] = std::thread([this, worker, owner = std::move(owner)] {
      tWorker = worker;
#if defined(__linux__)
      worker->systemId_.store(static_cast<long>(::syscall(SYS_gettid)), std::memory_order_relaxed);
#endif
      body_(*worker);
    });
  } catch (const std::exception& e) {
    free_.push_back(index);
    lastFailure_ = now;
    if (!spawnFailed_) {
      spawnFailed_ = true;
      internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                         "the server cannot start another worker (" + std::to_string(live_.load()) +
                             " running, up to " + std::to_string(most_) + " by WIREX_MAX_SERVER_THREADS): " +
                             e.what() + "; serving with the workers it has");
    }
    return false;
  }
  running_[index] = true;
  live_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void WorkerPool::Saturated() {
  saturated_.store(true);
  if (watching_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || watching_.load(std::memory_order_relaxed) || live_.load(std::memory_order_relaxed) >= most_) {
    return;
  }
  // A watch that ended has let go of the lock for good: the join is quick.
  if (watch_.joinable()) watch_.join();
  watching_.store(true, std::memory_order_release);
  try {
    watch_ = std::thread([this] { Watch(); });
  } catch (const std::exception& e) {
    watching_.store(false, std::memory_order_release);
    if (!spawnFailed_) {
      spawnFailed_ = true;
      lastFailure_ = std::chrono::steady_clock::now();
      internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                         std::string("the server cannot watch its workers for blocked calls: ") + e.what() +
                             "; serving with the workers it has");
    }
  }
}

bool WorkerPool::Retire(Worker& worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || live_.load(std::memory_order_relaxed) <= core_) return false;
  const std::size_t index = worker.index_;
  running_[index] = false;
  retired_.push_back(std::move(threads_[index]));
  free_.push_back(index);
  live_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void WorkerPool::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  int calm = 0;
  while (!stopping_) {
    watchWake_.wait_for(lock, kWatchEvery);
    if (stopping_) break;
    std::size_t live = 0;
    std::size_t busy = 0;
    std::size_t stuck = 0;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      Worker& worker = *workers_[i];
      const std::uint32_t mark = worker.Mark();
      if (mark != worker.seen_) {
        worker.seen_ = mark;
        worker.seenSince_ = now;
      }
      if (!running_[i] || (mark & 1u) == 0) {
        live += running_[i] ? 1 : 0;
        continue;
      }
      ++live;
      ++busy;
      if (now - worker.seenSince_ >= kStuckAfter && Waits(worker)) ++stuck;
    }
    // Fewer than the core are free to take the next request: one more
    // worker for each stuck one, and the core free again at least.
    if (live - stuck < core_) {
      for (std::size_t want = std::max(core_ - (live - stuck), stuck); want > 0 && SpawnLocked(); --want) {
      }
    }
    calm = busy < live && !saturated_.exchange(false) ? calm + 1 : 0;
    if (calm < kCalmTicks) continue;
    watching_.store(false);
    // A Saturated that found the watch still running is seen here.
    if (!saturated_.exchange(false)) return;
    watching_.store(true);
    calm = 0;
  }
  watching_.store(false);
}

void WorkerPool::Freeze() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  watchWake_.notify_all();
}

bool WorkerPool::Waits(const Worker& worker) {
#if defined(__linux__)
  const long id = worker.systemId_.load(std::memory_order_relaxed);
  if (id == 0) return true;
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // "tid (name) S ...": the state follows the name, which may hold blanks
  // and parentheses of its own.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  return text[close + 2] != 'R';
#else
  (void)worker;
  return true;
#endif
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::thread watch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (joined_) return;
    joined_ = true;
    stopping_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) threads.push_back(std::move(thread));
    }
    for (auto& thread : retired_) threads.push_back(std::move(thread));
    retired_.clear();
    watch = std::move(watch_);
  }
  watchWake_.notify_all();
  if (watch.joinable()) watch.join();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void WorkerPool::CountBusy(std::size_t& busy, std::size_t& live) const {
  std::lock_guard<std::mutex> lock(mutex_);
  busy = 0;
  live = 0;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (!running_[i]) continue;
    ++live;
    if ((workers_[i]->Mark() & 1u) != 0) ++busy;
  }
}

}  // namespace brix::corekit::wirex
