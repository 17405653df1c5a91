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

constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kTimerKey = 1;
constexpr std::uint64_t kFirstSessionKey = 2;
// What one read takes at most: many small frames, or a large one in pieces.
// Each worker has one such buffer; a session keeps none of its own between
// reads, only the unfinished frame.
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr const char* kFunction = "brix::corekit::wirex::EpollServerLoop::Run";

}  // namespace

ServerLoop::~ServerLoop() = default;

std::shared_ptr<ServerLoop> ServerLoop::Make(std::size_t workers, std::function<void()> tick) {
  auto loop = std::make_shared<EpollServerLoop>(workers, std::move(tick));
  loop->Start();
  return loop;
}

EpollServerLoop::EpollServerLoop(std::size_t workers, std::function<void()> tick)
    : workers_(workers == 0 ? 1 : workers), tick_(std::move(tick)), nextKey_(kFirstSessionKey) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0 || timer_ < 0) {
    const int error = errno;
    for (int fd : {epoll_, wake_, timer_}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("the server's event loop cannot be made: " + ErrnoText(error));
  }
  Arm(wake_, kWakeKey, true);
  Arm(timer_, kTimerKey, true);
}

EpollServerLoop::~EpollServerLoop() {
  ::close(epoll_);
  ::close(wake_);
  ::close(timer_);
}

void EpollServerLoop::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    while (threads_.size() < workers_) {
      threads_.emplace_back([self = shared_from_this()] { self->Run(); });
    }
  } catch (const std::exception& e) {
    // Fewer workers than asked still serve; none at all cannot.
    if (threads_.empty()) throw std::runtime_error(std::string("the server's workers cannot be started: ") + e.what());
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogThread,
                       "the server runs " + std::to_string(threads_.size()) + " of " + std::to_string(workers_) +
                           " workers: " + e.what());
  }
}

void EpollServerLoop::Arm(int fd, std::uint64_t key, bool add) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  if (key >= kFirstSessionKey) event.events |= EPOLLRDHUP;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
    throw std::runtime_error("the server's event loop cannot watch a descriptor: " + ErrnoText(errno));
  }
}

void EpollServerLoop::Add(const std::shared_ptr<ServerSession>& session) {
  auto* link = dynamic_cast<UnixDataConnection*>(&session->Link());
  if (link == nullptr) throw std::runtime_error("the server's event loop serves Unix socket links only");
  std::uint64_t key = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) throw std::runtime_error("the server is stopping");
    key = nextKey_++;
    watched_.emplace(key, Watched{session, link->Fd()});
  }
  try {
    Arm(link->Fd(), key, true);
  } catch (...) {
    Remove(key);
    throw;
  }
}

std::shared_ptr<ServerSession> EpollServerLoop::Remove(std::uint64_t key) {
  std::shared_ptr<ServerSession> session;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = watched_.find(key);
  if (found == watched_.end()) return session;
  // The descriptor is still open (the session holds it), so this removes
  // exactly the socket that was added.
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.fd, nullptr);
  session = std::move(found->second.session);
  watched_.erase(found);
  return session;
}

void EpollServerLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EpollServerLoop::ScheduleTick(int milliseconds) {
  if (milliseconds < 1) milliseconds = 1;
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || (tickArmed_ && tickAt_ <= at)) return;
  tickArmed_ = true;
  tickAt_ = at;
  itimerspec spec{};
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
    threads.swap(threads_);
  }
  // Never drained from now on: every worker wakes, re-arms it for the next
  // and ends.
  const std::uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::unordered_map<std::uint64_t, Watched> watched;
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched.swap(watched_);
    tasks.swap(tasks_);
  }
  for (auto& [key, entry] : watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry.fd, nullptr);
  // Released here, with no lock held.
}

void EpollServerLoop::RunGuarded(const std::function<void()>& task) {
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

void EpollServerLoop::Run() {
  std::vector<std::uint8_t> buffer(kReadBytes);
  bool reported = false;
  for (;;) {
    epoll_event event{};
    const int n = ::epoll_wait(epoll_, &event, 1, -1);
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
    const std::uint64_t key = event.data.u64;
    if (key == kWakeKey) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          Arm(wake_, kWakeKey, false);
          return;
        }
      }
      OnWake();
    } else if (key == kTimerKey) {
      OnTimer();
    } else {
      OnSession(key, buffer);
    }
  }
}

void EpollServerLoop::OnWake() {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Drained only once the queue is empty, under the lock: a task posted
    // after this signals anew.
    if (tasks_.empty()) {
      std::uint64_t count = 0;
      while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }
  Arm(wake_, kWakeKey, false);
  if (task) RunGuarded(task);
}

void EpollServerLoop::OnTimer() {
  std::uint64_t expirations = 0;
  while (::read(timer_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tickArmed_ = false;
  }
  Arm(timer_, kTimerKey, false);
  if (tick_) RunGuarded(tick_);
}

void EpollServerLoop::OnSession(std::uint64_t key, std::vector<std::uint8_t>& buffer) {
  std::shared_ptr<ServerSession> session;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watched_.find(key);
    if (found == watched_.end()) return;
    session = found->second.session;
    fd = found->second.fd;
  }
  ssize_t got = 0;
  do {
    got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    Arm(fd, key, false);
    return;
  }
  if (got <= 0) {
    auto removed = Remove(key);
    RunGuarded([&] { session->End(); });
    return;
  }
  std::vector<FrameReader::Whole> requests;
  bool open = false;
  RunGuarded([&] { open = session->Take(buffer.data(), static_cast<std::size_t>(got), requests); });
  if (!open) {
    session->Close();
    auto removed = Remove(key);
    return;
  }
  // From here another worker may read this connection's next bytes.
  try {
    Arm(fd, key, false);
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogThread,
                       "connection from " + session->Peer() + " cannot be watched: " + e.what());
    session->Close();
    auto removed = Remove(key);
  }
  if (requests.empty()) return;
  for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
    Post([session, request = std::move(requests[i])]() mutable { session->Serve(std::move(request)); });
  }
  FrameReader::Whole last = std::move(requests.back());
  requests.clear();
  RunGuarded([&] { session->Serve(std::move(last)); });
}

}  // namespace brix::corekit::wirex
