#include "transport/posix/EpollServerLoop.h"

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

#include "host/ServerSession.h"
#include "transport/posix/PosixError.h"
#include "transport/posix/UnixDataConnection.h"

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

std::shared_ptr<ServerLoop> ServerLoop::Make(std::size_t workers, std::function<void()> tick) {
  auto loop = std::make_shared<EpollServerLoop>(workers, std::move(tick));
  loop->Start();
  return loop;
}

EpollServerLoop::EpollServerLoop(std::size_t workers, std::function<void()> tick)
    : workers_(workers == 0 ? 1 : workers), tick_(std::move(tick)) {
  const std::size_t groups = workers_ < 2 * kWorkersPerGroup ? 1 : workers_ / kWorkersPerGroup;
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
      if (loop.stop_ >= 0) ::close(loop.stop_);
    }
  } closer{*this};
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) throw std::runtime_error("the server's event loop cannot be made: " + ErrnoText(errno));
  for (std::size_t i = 0; i < groups; ++i) {
    auto group = std::make_unique<Group>();
    group->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    group->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int error = errno;
    groups_.push_back(std::move(group));
    if (groups_.back()->epoll < 0 || groups_.back()->wake < 0) {
      throw std::runtime_error("the server's event loop cannot be made: " + ErrnoText(error));
    }
    AddToSet(groups_.back()->epoll, groups_.back()->wake, groups_.back().get(), EPOLLIN | EPOLLET);
    // Level-triggered and never drained: once written, every wait returns it.
    AddToSet(groups_.back()->epoll, stop_, &stop_, EPOLLIN);
  }
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_ < 0) throw std::runtime_error("the server's event loop cannot be made: " + ErrnoText(errno));
  AddToSet(groups_.front()->epoll, timer_, this, EPOLLIN | EPOLLET);
  closer.armed = false;
}

EpollServerLoop::~EpollServerLoop() {
  for (auto& group : groups_) {
    ::close(group->epoll);
    ::close(group->wake);
  }
  ::close(timer_);
  ::close(stop_);
}

void EpollServerLoop::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    while (threads_.size() < workers_) {
      Group& group = *groups_[threads_.size() % groups_.size()];
      threads_.emplace_back([self = shared_from_this(), &group] { self->Run(group); });
    }
  } catch (const std::exception& e) {
    // Fewer workers than asked still serve, as long as every set has one.
    if (threads_.size() < groups_.size()) {
      stopping_ = true;
      Signal(stop_);
      for (auto& thread : threads_) thread.join();
      threads_.clear();
      throw std::runtime_error(std::string("the server's workers cannot be started: ") + e.what());
    }
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogThread,
                       "the server runs " + std::to_string(threads_.size()) + " of " + std::to_string(workers_) +
                           " workers: " + e.what());
  }
}

void EpollServerLoop::AddToSet(int epoll, int fd, void* tag, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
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
    if (free_.empty()) {
      watches_.push_back(std::make_unique<Watch>());
      free_.push_back(watches_.back().get());
    }
    watch = free_.back();
    free_.pop_back();
    watch->session = session;
    watch->fd = link->Fd();
    watch->group = groups_[nextGroup_++ % groups_.size()].get();
    watch->ending.store(false, std::memory_order_relaxed);
    // Published to the first reader by this store.
    watch->events.store(0, std::memory_order_release);
  }
  try {
    AddToSet(watch->group->epoll, watch->fd, watch, EPOLLIN | EPOLLRDHUP | EPOLLET);
  } catch (...) {
    Remove(*watch);
    throw;
  }
}

std::shared_ptr<ServerSession> EpollServerLoop::Remove(Watch& watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!watch.session) return nullptr;
  // The descriptor is still open (the session holds it), so this removes
  // exactly the socket that was added.
  ::epoll_ctl(watch.group->epoll, EPOLL_CTL_DEL, watch.fd, nullptr);
  watch.events.store(1, std::memory_order_release);
  watch.fd = -1;
  free_.push_back(&watch);
  return std::move(watch.session);
}

void EpollServerLoop::Signal(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EpollServerLoop::PostTo(Group& group, std::function<void()> task) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(group.mutex);
    first = group.tasks.empty();
    group.tasks.push_back(std::move(task));
  }
  // One signal per task would be merged by the edge-triggered set into as
  // few wake-ups as there are waits that have not begun: the worker that
  // takes a task signals for the next instead (RunTasks).
  if (first) Signal(group.wake);
}

void EpollServerLoop::Post(std::function<void()> task) {
  Group* group = nullptr;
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
  if (milliseconds < 1) milliseconds = 1;
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || (tickArmed_ && tickAt_ <= at)) return;
  tickArmed_ = true;
  tickAt_ = at;
  itimerspec period{};
  period.it_value.tv_sec = milliseconds / 1000;
  period.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  ::timerfd_settime(timer_, 0, &period, nullptr);
}

void EpollServerLoop::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    threads.swap(threads_);
  }
  Signal(stop_);
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::vector<std::shared_ptr<ServerSession>> sessions;
  std::vector<std::deque<std::function<void()>>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& watch : watches_) {
      if (!watch->session) continue;
      ::epoll_ctl(watch->group->epoll, EPOLL_CTL_DEL, watch->fd, nullptr);
      watch->events.store(1, std::memory_order_release);
      watch->fd = -1;
      free_.push_back(watch.get());
      sessions.push_back(std::move(watch->session));
    }
  }
  for (auto& group : groups_) {
    std::lock_guard<std::mutex> lock(group->mutex);
    tasks.push_back(std::move(group->tasks));
    group->tasks.clear();
  }
  // Released here, with no lock held.
}

void EpollServerLoop::Run(Group& group) {
  t_group = &group;
  std::vector<std::uint8_t> buffer(kReadBytes);
  std::vector<FrameReader::Whole> requests;
  bool reported = false;
  for (;;) {
    epoll_event event{};
    const int n = ::epoll_wait(group.epoll, &event, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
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
    if (tag == &stop_) return;
    if (tag == &group) {
      RunTasks(group);
    } else if (tag == this) {
      OnTimer();
    } else {
      OnSession(*static_cast<Watch*>(tag), event.events, buffer, requests);
    }
  }
}

void EpollServerLoop::RunTasks(Group& group) {
  for (;;) {
    std::function<void()> task;
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(group.mutex);
      if (group.tasks.empty()) return;
      task = std::move(group.tasks.front());
      group.tasks.pop_front();
      more = !group.tasks.empty();
    }
    // The next task is another worker's to take while this one runs.
    if (more) Signal(group.wake);
    RunGuarded(task, kFunction);
  }
}

void EpollServerLoop::OnTimer() {
  std::uint64_t expirations = 0;
  ssize_t got = 0;
  do {
    got = ::read(timer_, &expirations, sizeof expirations);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof expirations)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tickArmed_ = false;
  }
  if (tick_) RunGuarded(tick_, kFunction);
}

void EpollServerLoop::OnSession(Watch& watch, std::uint32_t flags, std::vector<std::uint8_t>& buffer,
                                std::vector<FrameReader::Whole>& requests) {
  if ((flags & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) watch.ending.store(true, std::memory_order_release);
  // Another worker reads the socket now: it reads again before it gives the
  // reading back, since this event counts.
  if (watch.events.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  std::shared_ptr<ServerSession> session = watch.session;
  const int fd = watch.fd;
  Group& group = *watch.group;
  requests.clear();
  const auto postAll = [&] {
    for (auto& request : requests) {
      PostTo(group, [session, request = std::move(request)]() mutable { session->Serve(std::move(request)); });
    }
    requests.clear();
  };
  for (;;) {
    const unsigned seen = watch.events.load(std::memory_order_acquire);
    ssize_t got = 0;
    do {
      got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      // Requests read before the end are answered before the session closes.
      postAll();
      auto removed = Remove(watch);
      RunGuarded([&] { session->End(); }, kFunction);
      return;
    }
    if (got > 0) {
      bool open = false;
      RunGuarded([&] { open = session->Take(buffer.data(), static_cast<std::size_t>(got), requests); }, kFunction);
      if (!open) {
        postAll();
        session->Close();
        auto removed = Remove(watch);
        return;
      }
      // A full buffer: the socket may hold more. The requests so far go to
      // the other workers while this one reads on.
      if (static_cast<std::size_t>(got) == buffer.size() || watch.ending.load(std::memory_order_acquire)) {
        postAll();
        continue;
      }
    }
    // The socket was empty after this read (a stream socket's read stops
    // short only then, and no end of stream was announced), and every event
    // counted in `seen` came before it.
    if (watch.events.fetch_sub(seen, std::memory_order_acq_rel) == seen) break;
  }
  // From here another worker may read this connection's next bytes (and,
  // once the link ends, reuse the watch): only the copies above are used.
  if (requests.empty()) return;
  for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
    PostTo(group, [session, request = std::move(requests[i])]() mutable { session->Serve(std::move(request)); });
  }
  FrameReader::Whole last = std::move(requests.back());
  requests.clear();
  RunGuarded([&] { session->Serve(std::move(last)); }, kFunction);
}

}  // namespace brix::corekit::wirex
