#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Internal.h"

namespace brix::corekit::wirex {

// The threads of a ServerLoop: `core` workers from the start, and more, up to
// `most`, while workers are stuck in calls that block (an implementation that
// waits on hardware, a peer that does not take its reply), so that calls past
// them are not held up by them; the extra workers end once they have waited
// kRetireAfter for work, so an idle server runs its core workers only.
//
// Whether a worker is stuck is read from its mark (how many tasks it has
// begun, and whether it is in one now), which only the worker writes: a
// worker found in the same task on looks kStuckAfter apart is stuck, unless
// the system says it is running or waiting for a CPU (Linux: its task's
// state), so that a loaded machine's preempted workers or a long call that
// computes add none: more threads would not serve them sooner. The
// watch that looks runs on a thread of its own, started only when the loop
// finds every worker busy (Saturated) and ended once some worker has been free
// for kCalmTicks looks in a row: a server that is not saturated runs no watch.
// Whenever fewer than `core` workers are not stuck, as many workers are added
// as are stuck (at least enough to make `core` free again): so the pool
// doubles while calls block, and 32 calls that block get their workers in a
// few looks even from a core of 2. A
// worker that cannot be started is logged once; the pool then serves with the
// workers it has and tries again at most once a second.
//
// Lifetime: the loop owns the pool; each worker holds the loop's owner (given
// to Start) while it runs, so the pool outlives its workers. Thread-safe.
class WIREX_INTERNAL_API WorkerPool {
 public:
  // What one worker does now, for the watch. Written by its worker only.
  class Worker {
   public:
    // The worker begins a task (a read, a call, a tick).
    void Begin() { mark_.store((mark_.load(std::memory_order_relaxed) + 2) | 1u, std::memory_order_relaxed); }
    // The worker waits for work.
    void Idle() { mark_.store(mark_.load(std::memory_order_relaxed) & ~1u, std::memory_order_relaxed); }
    std::uint32_t Mark() const { return mark_.load(std::memory_order_relaxed); }

   private:
    friend class WorkerPool;
    // Its own cache line: every task writes it.
    alignas(64) std::atomic<std::uint32_t> mark_{0};
    std::size_t index_ = 0;
    // The watch's: the mark at its last look, and since when it has been so.
    std::uint32_t seen_ = 0;
    std::chrono::steady_clock::time_point seenSince_{};
    // The worker's thread as the system names it (Linux: its task id), for
    // the watch to ask whether it waits or runs; 0: unknown.
    std::atomic<long> systemId_{0};
  };

  // Around a wait on one peer (writing its reply): the worker is not taken
  // for stuck meanwhile, since a peer that does not read is no reason to
  // add workers (the write has its own bound). No effect on a thread that is
  // not a pool's worker.
  class PeerWait {
   public:
    PeerWait();
    ~PeerWait();
    PeerWait(const PeerWait&) = delete;
    PeerWait& operator=(const PeerWait&) = delete;

   private:
    Worker* const worker_;
  };

  // How long a worker past the core waits for work before it ends.
  static constexpr std::chrono::milliseconds kRetireAfter{2000};
  // How often the watch looks while the pool is saturated, and how long a
  // worker must have been in one task to be stuck: well past a short call
  // and most moments without a CPU on a loaded machine, soon enough that
  // calls that block get their workers within a few tens of ms.
  static constexpr std::chrono::microseconds kWatchEvery{1000};
  static constexpr std::chrono::microseconds kStuckAfter{3000};
  // Looks in a row that find a free worker before the watch ends.
  static constexpr int kCalmTicks = 400;

  // `body` is a worker's life: it returns when the worker ends (the loop
  // stops, or Retire said so).
  WorkerPool(std::size_t core, std::size_t most, std::function<void(Worker&)> body);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the core workers, each holding `owner` while it runs. Throws
  // std::runtime_error when not even one can be started; fewer than asked
  // are logged and serve.
  void Start(std::weak_ptr<void> owner);
  // From a worker that finds no other worker free: the watch runs while that
  // lasts. Cheap when it runs already.
  void Saturated();
  // From a worker that has waited kRetireAfter for work: true when it is to
  // end now (the pool is above its core); it is counted out then and must
  // return from its body without touching the pool again.
  bool Retire(Worker& worker);
  // True while the pool runs workers past its core: their waits for work
  // end after kRetireAfter.
  bool Grown() const { return live_.load(std::memory_order_relaxed) > core_; }
  std::size_t Live() const { return live_.load(std::memory_order_relaxed); }
  std::size_t Core() const { return core_; }
  std::size_t Most() const { return most_; }
  // Stops adding and retiring workers, so that Live stays as it is (a loop
  // that tells each worker to end counts them so). Idempotent.
  void Freeze();
  // Freezes the pool and joins every worker (the loop has told them to end),
  // except the calling thread when it is one of them: it is detached and ends
  // by itself. Idempotent.
  void Stop();

 private:
  // Whether a worker found in one task for kStuckAfter waits (sleeps in the
  // system) rather than runs or waits for a CPU: on Linux its task's state;
  // elsewhere, or when the state cannot be read, it is taken to wait.
  static bool Waits(const Worker& worker);
  // Starts one worker; false when the system refuses (logged once). With
  // mutex_ held.
  bool SpawnLocked();
  void Watch();

  const std::size_t core_;
  const std::size_t most_;
  const std::function<void(Worker&)> body_;
  std::atomic<std::size_t> live_{0};
  std::atomic<bool> watching_{false};
  // Set by every Saturated, taken by the watch: one that came as the watch
  // was ending keeps it running.
  std::atomic<bool> saturated_{false};

  std::mutex mutex_;  // guards everything below
  std::condition_variable watchWake_;
  std::weak_ptr<void> owner_;
  bool stopping_ = false;  // frozen
  bool joined_ = false;
  // By worker index; a worker's object stays (and is reused) once it ends,
  // so the watch never reads a freed one.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::vector<bool> running_;
  std::vector<std::size_t> free_;
  // Threads of workers that retired, joined by the next spawn or by Stop.
  std::vector<std::thread> retired_;
  std::thread watch_;
  bool spawnFailed_ = false;  // logged already
  std::chrono::steady_clock::time_point lastFailure_{};
};

}  // namespace brix::corekit::wirex
