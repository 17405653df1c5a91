/*
 * Reads requests from Unix socket sessions and serves them on a fixed pool of threads that wait in
 * epoll. An event's tag pointer tells a worker whether its group's eventfd, the timer or a
 * session's socket fired, and every registration is one-shot, so it must be re-armed before its
 * next event can arrive. Posted tasks travel through a group's queue, with its eventfd as the
 * signal. mutex_ guards the watches, the stop flag and the tick state, while each group's own
 * mutex guards its queue.
 */
#include "EpollServerLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "PosixError.h"
#include "ServerSession.h"
#include "UnixDataConnection.h"

namespace brix::corekit::wirex {

namespace {

// What one read takes at most: many small frames, or a large one in pieces.
// Each worker has one such buffer; a session keeps none of its own between
// reads, only the unfinished frame.
constexpr std::size_t kReadBytes = 64 * 1024;
// Workers per epoll set (the last set takes the rest). At most 64 workers:
// one set. Measured: sets of two kept 16 connections' calls/s nearer the
// raw baseline (0.8 against 0.4 of it), but let two slow calls of one
// connection hold up its others (8 calls of 200 ms took 600 ms, one set
// 200 ms).
constexpr std::size_t kWorkersPerGroup = 64;
constexpr const char* kFunction = "brix::corekit::wirex::EpollServerLoop::Run";

// The group a worker thread serves, for tasks it posts.
thread_local void* t_group = nullptr;

}  // namespace

// Start is a separate step because shared_from_this works only once a shared_ptr owns the loop,
// which is not yet so in the constructor.
std::shared_ptr<ServerLoop> ServerLoop::Make(std::size_t workers, std::function<void()> tick) {
  auto loop = std::make_shared<EpollServerLoop>(workers, std::move(tick));
  loop->Start();
  return loop;
}

EpollServerLoop::EpollServerLoop(std::size_t workers, std::function<void()> tick)
    : workers_(workers == 0 ? 1 : workers), tick_(std::move(tick)) {
  // Splitting begins at two full groups: 127 workers make one group, 128 make two and 200 make
  // three.
  const std::size_t groups = workers_ < 2 * kWorkersPerGroup ? 1 : workers_ / kWorkersPerGroup;
  // A constructor that throws never gets its destructor run, so this local closes whatever was
  // opened so far; it is disarmed once everything is in place.
  struct Closer {
    EpollServerLoop& loop;
    bool armed = true;
    ~Closer() {
      if (!armed) return;
      for (auto& group : loop.groups_) {
        if (group->epoll >= 0) ::close(group->epoll);
        if (group->wake >= 0) ::close(group->wake);
      }
      if (loop.timer_ >= 0) ::close(loop.timer_);
    }
  } closer{*this};
  for (std::size_t i = 0; i < groups; ++i) {
    auto group = std::make_unique<Group>();
    group->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    group->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int error = errno;
    groups_.push_back(std::move(group));
    if (groups_.back()->epoll < 0 || groups_.back()->wake < 0) {
      throw std::runtime_error("the server's event loop cannot be made: " + ErrnoText(error));
    }
    Arm(groups_.back()->epoll, groups_.back()->wake, groups_.back().get(), true, false);
  }
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_ < 0) throw std::runtime_error("the server's event loop cannot be made: " + ErrnoText(errno));
  // Only the first group watches the timer, so a tick runs on one of that group's workers.
  Arm(groups_.front()->epoll, timer_, this, true, false);
  closer.armed = false;
}

EpollServerLoop::~EpollServerLoop() {
  for (auto& group : groups_) {
    ::close(group->epoll);
    ::close(group->wake);
  }
  ::close(timer_);
}

void EpollServerLoop::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    while (threads_.size() < workers_) {
      // Round robin, so every group gets its first worker before any gets a second: 200 workers in
      // three groups come out as 67, 67 and 66.
      Group& group = *groups_[threads_.size() % groups_.size()];
      threads_.emplace_back([self = shared_from_this(), &group] { self->Run(group); });
    }
  } catch (const std::exception& e) {
    // Fewer workers than asked still serve, as long as every set has one.
    if (threads_.size() < groups_.size()) {
      stopping_ = true;
      const std::uint64_t one = 1;
      for (auto& group : groups_) {
        while (::write(group->wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
      }
      for (auto& thread : threads_) thread.join();
      threads_.clear();
      throw std::runtime_error(std::string("the server's workers cannot be started: ") + e.what());
    }
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogThread,
                       "the server runs " + std::to_string(threads_.size()) + " of " + std::to_string(workers_) +
                           " workers: " + e.what());
  }
}

// Watches a descriptor for one event; add registers it the first time, and later calls pass false
// to enable it again after that event. The registration is level-triggered, so data left unread
// fires again as soon as it is re-armed.
void EpollServerLoop::Arm(int epoll, int fd, void* tag, bool add, bool session) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  if (session) event.events |= EPOLLRDHUP;
  event.data.ptr = tag;
  if (::epoll_ctl(epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
    throw std::runtime_error("the server's event loop cannot watch a descriptor: " + ErrnoText(errno));
  }
}

void EpollServerLoop::Add(const std::shared_ptr<ServerSession>& session) {
  auto* link = dynamic_cast<UnixDataConnection*>(&session->Link());
  if (link == nullptr) throw std::runtime_error("the server's event loop serves Unix socket links only");
  Watch* watch = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) throw std::runtime_error("the server is stopping");
    Group* group = groups_[nextGroup_++ % groups_.size()].get();
    auto owned = std::make_unique<Watch>();
    owned->session = session;
    owned->fd = link->Fd();
    owned->group = group;
    watch = owned.get();
    // Registered before arming, because a worker may get the socket's first event, and even remove
    // the watch, before Arm returns.
    watches_.emplace(watch, std::move(owned));
  }
  try {
    Arm(watch->group->epoll, watch->fd, watch, true, true);
  } catch (...) {
    Remove(*watch);
    throw;
  }
}

std::shared_ptr<ServerSession> EpollServerLoop::Remove(Watch& watch) {
  // Declared before the lock, so the Watch is destroyed after mutex_ is released.
  std::unique_ptr<Watch> owned;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = watches_.find(&watch);
  if (found == watches_.end()) return nullptr;
  owned = std::move(found->second);
  watches_.erase(found);
  // The descriptor is still open (the session holds it), so this removes
  // exactly the socket that was added.
  ::epoll_ctl(owned->group->epoll, EPOLL_CTL_DEL, owned->fd, nullptr);
  return std::move(owned->session);
}

// The task is queued before the signal is written, so a woken worker finds it. The eventfd stays
// readable until it is read, so a signal sent while all workers are busy is kept.
void EpollServerLoop::PostTo(Group& group, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(group.mutex);
    group.tasks.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  while (::write(group.wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EpollServerLoop::Post(std::function<void()> task) {
  Group* group = nullptr;
  // A worker of this loop keeps its tasks in its own group; a thread whose t_group matches none,
  // such as a worker of another loop, falls back to the next group in turn.
  for (auto& candidate : groups_) {
    if (candidate.get() == t_group) group = candidate.get();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (group == nullptr) group = groups_[nextGroup_++ % groups_.size()].get();
  }
  PostTo(*group, std::move(task));
}

void EpollServerLoop::ScheduleTick(int milliseconds) {
  // A zero it_value would disarm the timer, so the shortest delay is 1 ms.
  if (milliseconds < 1) milliseconds = 1;
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::lock_guard<std::mutex> lock(mutex_);
  // One timer serves all requests and the earliest wins: with a tick due in 200 ms, a request for
  // 500 ms is ignored and one for 50 ms moves it forward.
  if (stopping_ || (tickArmed_ && tickAt_ <= at)) return;
  tickArmed_ = true;
  tickAt_ = at;
  itimerspec spec{};
  // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second. it_interval stays
  // zero, so the timer fires once.
  spec.it_value.tv_sec = milliseconds / 1000;
  spec.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  ::timerfd_settime(timer_, 0, &spec, nullptr);
}

void EpollServerLoop::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Taken out under the lock and joined without it, since each worker needs mutex_ to see
    // stopping_.
    threads.swap(threads_);
  }
  // Never drained from now on: every worker wakes, re-arms it for the next
  // and ends.
  const std::uint64_t one = 1;
  for (auto& group : groups_) {
    while (::write(group->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::unordered_map<Watch*, std::unique_ptr<Watch>> watches;
  std::vector<std::deque<std::function<void()>>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watches.swap(watches_);
  }
  for (auto& group : groups_) {
    std::lock_guard<std::mutex> lock(group->mutex);
    tasks.push_back(std::move(group->tasks));
    group->tasks.clear();
  }
  for (auto& [raw, watch] : watches) ::epoll_ctl(watch->group->epoll, EPOLL_CTL_DEL, watch->fd, nullptr);
  // Released here, with no lock held.
}

void EpollServerLoop::Run(Group& group) {
  t_group = &group;
  std::vector<std::uint8_t> buffer(kReadBytes);
  bool reported = false;
  for (;;) {
    epoll_event event{};
    // One event per wait, so that no worker sits on events another idle worker could handle.
    const int n = ::epoll_wait(group.epoll, &event, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Logged once per worker, with a pause after each failure, so a lasting error neither floods
      // the log nor spins.
      if (!reported) {
        internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogThread,
                           "waiting for the server's connections failed: " + ErrnoText(errno));
        reported = true;
      }
      ::usleep(100 * 1000);
      continue;
    }
    if (n == 0) continue;
    void* const tag = event.data.ptr;
    if (tag == &group) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          Arm(group.epoll, group.wake, &group, false, false);
          return;
        }
      }
      OnWake(group);
    } else if (tag == this) {
      OnTimer();
    } else {
      OnSession(*static_cast<Watch*>(tag), buffer);
    }
  }
}

void EpollServerLoop::OnWake(Group& group) {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(group.mutex);
    if (!group.tasks.empty()) {
      // Takes one task per wake. With three tasks queued, the first two wakes leave the eventfd
      // readable, so re-arming it wakes another worker at once; the third empties the queue and
      // drains it.
      task = std::move(group.tasks.front());
      group.tasks.pop_front();
    }
    // Drained only once the queue is empty, under the lock: a task posted
    // after this signals anew.
    if (group.tasks.empty()) {
      std::uint64_t count = 0;
      while (::read(group.wake, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }
  Arm(group.epoll, group.wake, &group, false, false);
  if (task) RunGuarded(task, kFunction);
}

void EpollServerLoop::OnTimer() {
  std::uint64_t expirations = 0;
  while (::read(timer_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before tick_ runs, so that the tick can schedule its own successor.
    tickArmed_ = false;
  }
  Arm(groups_.front()->epoll, timer_, this, false, false);
  if (tick_) RunGuarded(tick_, kFunction);
}

void EpollServerLoop::OnSession(Watch& watch, std::vector<std::uint8_t>& buffer) {
  // This worker holds the socket's one-shot event: nobody else touches the
  // watch until it re-arms it.
  watch.handoffs.load(std::memory_order_acquire);
  std::shared_ptr<ServerSession> session = watch.session;
  const int fd = watch.fd;
  Group& group = *watch.group;
  ssize_t got = 0;
  do {
    got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    watch.handoffs.fetch_add(1, std::memory_order_release);
    Arm(group.epoll, fd, &watch, false, true);
    return;
  }
  if (got <= 0) {
    auto removed = Remove(watch);
    RunGuarded([&] { session->End(); }, kFunction);
    return;
  }
  std::vector<FrameReader::Whole> requests;
  // Starts false, so the link is closed unless Take reports it open.
  bool open = false;
  RunGuarded([&] { open = session->Take(buffer.data(), static_cast<std::size_t>(got), requests); }, kFunction);
  if (!open) {
    session->Close();
    auto removed = Remove(watch);
    return;
  }
  // From here another worker may read this connection's next bytes (and,
  // once the link ends, remove the watch): only the copies above are used.
  try {
    watch.handoffs.fetch_add(1, std::memory_order_release);
    Arm(group.epoll, fd, &watch, false, true);
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogThread,
                       "connection from " + session->Peer() + " cannot be watched: " + e.what());
    // The requests already read are still served below, though the session is closed.
    session->Close();
    auto removed = Remove(watch);
  }
  if (requests.empty()) return;
  // Of three requests the first two are posted and the third is served here; they may run at the
  // same time, so they can finish in any order.
  for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
    PostTo(group, [session, request = std::move(requests[i])]() mutable { session->Serve(std::move(request)); });
  }
  FrameReader::Whole last = std::move(requests.back());
  requests.clear();
  RunGuarded([&] { session->Serve(std::move(last)); }, kFunction);
}

}  // namespace brix::corekit::wirex
