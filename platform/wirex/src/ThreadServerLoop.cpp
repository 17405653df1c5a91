/*
 * Turns bytes arriving on local links into served requests with blocking threads. Add starts a
 * reader for a session; the reader feeds what it reads to the session's Take and queues the
 * resulting requests through Post, and workers take them in arrival order and run Serve. A
 * separate timer thread fires the tick that ScheduleTick arms. One mutex guards the queue, the
 * maps and the thread handles, while session calls, tasks and joins run outside it. Once stopping,
 * Add throws and Post drops its task.
 */
#include "ThreadServerLoop.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "LocalLink.h"
#include "ServerSession.h"

namespace brix::corekit::wirex {

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;
constexpr const char* kFunction = "brix::corekit::wirex::ThreadServerLoop::Run";

}  // namespace

ServerLoop::~ServerLoop() = default;

// Start calls shared_from_this, which needs a shared_ptr that already owns the loop, so the
// threads cannot be started from the constructor.
std::shared_ptr<ServerLoop> ServerLoop::Make(std::size_t workers, std::function<void()> tick) {
  auto loop = std::make_shared<ThreadServerLoop>(workers, std::move(tick));
  loop->Start();
  return loop;
}

ThreadServerLoop::ThreadServerLoop(std::size_t workers, std::function<void()> tick)
    : workers_(workers == 0 ? 1 : workers), tick_(std::move(tick)) {}

ThreadServerLoop::~ThreadServerLoop() = default;

void ThreadServerLoop::Start() {
  // Held for the whole start: a new thread blocks on its first lock until threads_ is settled.
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.emplace_back([self = shared_from_this()] { self->RunTimer(); });
  try {
    while (threads_.size() < workers_ + 1) threads_.emplace_back([self = shared_from_this()] { self->RunWorker(); });
  } catch (const std::exception& e) {
    if (threads_.size() < 2) {
      stopping_ = true;
      work_.notify_all();
      timer_.notify_all();
      throw std::runtime_error(std::string("the server's workers cannot be started: ") + e.what());
    }
    // One entry of threads_ is the timer. With 4 workers asked for and the third failing to start,
    // the size is 3 and the loop carries on with 2 of 4.
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogThread,
                       "the server runs " + std::to_string(threads_.size() - 1) + " of " + std::to_string(workers_) +
                           " workers: " + e.what());
  }
}

// An exception leaving a thread's function would end the process, so it is logged here and the
// calling thread goes on.
void ThreadServerLoop::RunGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogThread,
                       std::string("serving a connection failed: ") + e.what());
  } catch (...) {
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogThread,
                       "serving a connection failed: unknown exception");
  }
}

void ThreadServerLoop::JoinAll(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    // A thread cannot join itself. This case arises when a task or the tick calls Stop on its own
    // thread.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  threads.clear();
}

void ThreadServerLoop::Add(const std::shared_ptr<ServerSession>& session) {
  if (dynamic_cast<LocalLink*>(&session->Link()) == nullptr) {
    throw std::runtime_error("the server serves links of its local transport only");
  }
  std::vector<std::thread> reap;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) throw std::runtime_error("the server is stopping");
    reap.swap(finished_);
    const std::uint64_t key = nextKey_++;
    sessions_.emplace(key, session);
    try {
      // Started under the mutex, so a reader whose link ends at once still finds its entry in
      // readers_ when it cleans up.
      readers_.emplace(key, std::thread([self = shared_from_this(), key, session] { self->RunReader(key, session); }));
    } catch (...) {
      sessions_.erase(key);
      throw;
    }
  }
  // Readers that ended since the previous Add are joined here, so their handles do not pile up
  // until Stop.
  JoinAll(reap);
}

void ThreadServerLoop::RunReader(std::uint64_t key, const std::shared_ptr<ServerSession>& session) {
  auto& link = static_cast<LocalLink&>(session->Link());
  std::vector<std::uint8_t> buffer(kReadBytes);
  std::vector<FrameReader::Whole> requests;
  for (;;) {
    std::size_t got = 0;
    if (link.ReadSome(buffer.data(), buffer.size(), got, nullptr) != LocalLink::ReadOutcome::kRead || got == 0) {
      RunGuarded([&] { session->End(); });
      break;
    }
    // Stays false if Take throws, which closes the session below; requests already collected are
    // still posted first.
    bool open = false;
    RunGuarded([&] { open = session->Take(buffer.data(), got, requests); });
    // Every request goes to the pool, so this thread reads on while they run.
    for (auto& request : requests) {
      Post([session, request = std::move(request)]() mutable { session->Serve(std::move(request)); });
    }
    requests.clear();
    if (!open) {
      session->Close();
      break;
    }
  }
  // Declared before the lock and so destroyed after it: this reference to the session is let go
  // with the mutex free.
  std::shared_ptr<ServerSession> released;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(key);
  if (found != sessions_.end()) {
    released = std::move(found->second);
    sessions_.erase(found);
  }
  // The reader parks its own handle for another thread to join. After Stop has taken the maps,
  // neither lookup finds the key and nothing is moved twice.
  auto reader = readers_.find(key);
  if (reader != readers_.end()) {
    finished_.push_back(std::move(reader->second));
    readers_.erase(reader);
  }
}

void ThreadServerLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  work_.notify_one();
}

void ThreadServerLoop::RunWorker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Checked before the queue, so tasks still waiting at a stop are not run.
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    RunGuarded(task);
  }
}

void ThreadServerLoop::ScheduleTick(int milliseconds) {
  if (milliseconds < 1) milliseconds = 1;
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The earliest time wins: with a tick due in 50 ms, a request for 200 ms is ignored and one
    // for 10 ms replaces it.
    if (stopping_ || (tickArmed_ && tickAt_ <= at)) return;
    tickArmed_ = true;
    tickAt_ = at;
  }
  timer_.notify_all();
}

void ThreadServerLoop::RunTimer() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!tickArmed_) {
      timer_.wait(lock);
      continue;
    }
    // Checked again after every wake, which covers spurious wakes and a tick moved earlier during
    // the wait.
    if (std::chrono::steady_clock::now() < tickAt_) {
      timer_.wait_until(lock, tickAt_);
      continue;
    }
    // Disarmed before the tick runs and with the lock then released, so the tick can call
    // ScheduleTick to arm the next one.
    tickArmed_ = false;
    lock.unlock();
    if (tick_) RunGuarded(tick_);
    lock.lock();
  }
}

void ThreadServerLoop::Stop() {
  std::vector<std::thread> threads;
  std::map<std::uint64_t, std::shared_ptr<ServerSession>> sessions;
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second caller returns at once, without waiting for the first to finish joining.
    if (stopping_) return;
    stopping_ = true;
    threads.swap(threads_);
    for (auto& [key, reader] : readers_) threads.push_back(std::move(reader));
    readers_.clear();
    for (auto& reader : finished_) threads.push_back(std::move(reader));
    finished_.clear();
    sessions.swap(sessions_);
    tasks.swap(tasks_);
  }
  work_.notify_all();
  timer_.notify_all();
  // The readers leave their waits once their links are shut down.
  for (auto& [key, session] : sessions) session->Close();
  JoinAll(threads);
}

}  // namespace brix::corekit::wirex
