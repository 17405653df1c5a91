#include "host/posix/EpollServerLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/LoopPolicy.h"
#include "host/ServerSession.h"
#include "transport/posix/PosixError.h"
#include "transport/posix/UnixDataConnection.h"

namespace brix::corekit::wirex {

namespace {

// What one read takes at most: many small frames, or a large one in pieces.
// Each worker has one such buffer; a session keeps none of its own between
// reads, only the unfinished frame.
constexpr std::size_t kReadBytes = 64 * 1024;

// The event tag of a listening socket: its ListenWatch with the lowest bit
// set (a Watch's address never has it), so that a session's event is told
// apart without a look-up.
constexpr std::uintptr_t kListenBit = 1;

}  // namespace

thread_local EpollServerLoop::Fresh* EpollServerLoop::freshHere_ = nullptr;


std::shared_ptr<ServerLoop> ServerLoop::Make(std::size_t workers, std::size_t mostWorkers, std::function<void()> tick) {
  auto loop = std::make_shared<EpollServerLoop>(workers, mostWorkers, std::move(tick));
  loop->Start();
  return loop;
}

EpollServerLoop::EpollServerLoop(std::size_t workers, std::size_t mostWorkers, std::function<void()> tick)
    : workers_(workers == 0 ? 1 : workers),
      pollerLimit_(LoopPolicy::PollerLimit(workers_)),
      keeperLimit_(LoopPolicy::KeeperLimit(workers_)),
      tick_(std::move(tick)),
      fair_(FairQueue::ShareOf(workers_)),
      pool_(workers_, mostWorkers, [this](WorkerPool::Worker& worker) { Run(worker); }) {
  struct Closer {
    EpollServerLoop& loop;
    bool armed = true;
    ~Closer() {
      if (!armed) return;
      for (const int fd : {loop.epoll_, loop.wake_, loop.timer_, loop.help_, loop.stop_, loop.nudge_}) {
        if (fd >= 0) ::close(fd);
      }
      for (const int fd : loop.keeperSets_) {
        if (fd >= 0) ::close(fd);
      }
    }
  } closer{*this};
  const auto made = [](int fd) {
    if (fd < 0) throw std::runtime_error("the server's event loop cannot be made: " + ErrnoText(errno));
  };
  made(epoll_ = ::epoll_create1(EPOLL_CLOEXEC));
  made(wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  made(stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  made(timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  made(help_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  made(nudge_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  AddToSet(wake_, &wake_, EPOLLIN | EPOLLET);
  // Level-triggered and never drained: once written, every wait returns it.
  AddToSet(stop_, &stop_, EPOLLIN);
  AddToSet(timer_, &timer_, EPOLLIN | EPOLLET);
  AddToSet(help_, &help_, EPOLLIN | EPOLLET);
  for (std::size_t i = 0; i < keeperLimit_; ++i) {
    made(keeperSets_.emplace_back(::epoll_create1(EPOLL_CLOEXEC)));
    // The stop (level-triggered, never drained) wakes every keeper; a nudge
    // (exclusive) one of those that wait.
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.ptr = &stop_;
    epoll_event nudge{};
    nudge.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
    nudge.data.ptr = &nudge_;
    if (::epoll_ctl(keeperSets_.back(), EPOLL_CTL_ADD, stop_, &stop) != 0 ||
        ::epoll_ctl(keeperSets_.back(), EPOLL_CTL_ADD, nudge_, &nudge) != 0) {
      made(-1);
    }
  }
  freeKeeperSets_ = keeperSets_;
  closer.armed = false;
}

EpollServerLoop::~EpollServerLoop() {
  for (const int fd : {epoll_, wake_, timer_, help_, stop_, nudge_}) ::close(fd);
  for (const int fd : keeperSets_) ::close(fd);
}

void EpollServerLoop::Start() { pool_.Start(weak_from_this()); }

void EpollServerLoop::AddToSet(int fd, void* tag, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    throw std::runtime_error("the server's event loop cannot watch a descriptor: " + ErrnoText(errno));
  }
}

void EpollServerLoop::Add(const std::shared_ptr<ServerSession>& session, NativeDataConnection* dataConnection) {
  if (dataConnection == nullptr)
    throw std::runtime_error("the server's event loop serves Unix socket data connections only");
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
    watch->fd = dataConnection->Fd();
    watch->ending.store(false, std::memory_order_relaxed);
    watch->writable = false;
    watch->ended.store(false, std::memory_order_relaxed);
    watch->keptIn = -1;
    watch->giveBack.store(false, std::memory_order_relaxed);
    watch->lastLone = {};
    watch->streak = 0;
    session->Attach([weak = weak_from_this(), watch] {
      if (auto loop = weak.lock()) loop->Resume(*watch);
    }, [weak = weak_from_this(), watch, raw = session.get()](bool want) {
      if (auto loop = weak.lock()) loop->WantWritable(*watch, raw, want);
    });
    if (freshHere_ != nullptr && freshHere_->loop == this) {
      // Accepted by this worker: it is the reader (the watch's events stay
      // at one), and its first read comes before the socket joins the set
      // (OnListener).
      freshHere_->sessions.emplace_back(watch, session);
      return;
    }
    // Published to the first reader by this store.
    watch->events.store(0, std::memory_order_release);
  }
  try {
    AddToSet(watch->fd, watch, Events(*watch));
  } catch (...) {
    Remove(*watch);
    throw;
  }
}

std::shared_ptr<ServerSession> EpollServerLoop::RemoveIf(Watch& watch, const ServerSession* session) {
  // The look and the removal under one lock: the reader of an ended session
  // and a worker that took its close's edge may both come here, and the one
  // that comes second must find the watch gone (or serving a later session),
  // not take it from that session.
  std::lock_guard<std::mutex> lock(mutex_);
  if (watch.session.get() != session) return nullptr;
  return RemoveLocked(watch);
}

std::shared_ptr<ServerSession> EpollServerLoop::Remove(Watch& watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RemoveLocked(watch);
}

std::shared_ptr<ServerSession> EpollServerLoop::RemoveLocked(Watch& watch) {
  if (!watch.session) return nullptr;
  // The descriptor is still open (the session holds it), so this removes
  // exactly the socket that was added.
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watch.fd, nullptr);
  watch.events.store(1, std::memory_order_release);
  watch.fd = -1;
  free_.push_back(&watch);
  return std::move(watch.session);
}

void EpollServerLoop::Resume(Watch& watch) {
  std::shared_ptr<ServerSession> failed;
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stopping loop (Stop takes every watch) reads nothing more; a kept
    // session is read by its keeper.
    if (stopping_ || !watch.session || watch.keptIn >= 0) return;
    // The paused reader kept the events it did not take; the next reader
    // starts from none. The socket makes no new edge for bytes that were
    // there already, but a modification makes epoll look at it again and
    // report it to one waiting worker if it is readable: that worker reads
    // it, with the same hand-off as any other event, on its own buffer.
    watch.events.store(0, std::memory_order_release);
    epoll_event event{};
    event.events = Events(watch);
    event.data.ptr = &watch;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, watch.fd, &event) == 0) return;
    error = errno;
    failed = watch.session;
  }
  // The socket stays in the set as it was: the close's hang-up is its next
  // edge, and the reader that takes it ends the session.
  internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                     "connection from " + failed->Peer() + " cannot be read again: " + ErrnoText(error) +
                         "; closing it");
  failed->Close();
}

std::uint32_t EpollServerLoop::Events(const Watch& watch) {
  const std::uint32_t events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  return watch.writable ? events | EPOLLOUT : events;
}

void EpollServerLoop::WantWritable(Watch& watch, const ServerSession* session, bool want) {
  std::shared_ptr<ServerSession> failed;
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || watch.session.get() != session || watch.writable == want) return;
    watch.writable = want;
    if (watch.keptIn >= 0) {
      // Its keeper puts it back in the set, with the room watched: woken by
      // the room (a reply of another worker's can want it while the keeper
      // waits).
      if (!want) return;
      watch.giveBack.store(true, std::memory_order_release);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
      event.data.ptr = &watch;
      ::epoll_ctl(watch.keptIn, EPOLL_CTL_MOD, watch.fd, &event);
      return;
    }
    // Edge-triggered: a modification looks at the socket again, so room
    // that came before it is reported all the same. It may report bytes to
    // read as well, which the event's reader takes as any other.
    epoll_event event{};
    event.events = Events(watch);
    event.data.ptr = &watch;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, watch.fd, &event) == 0 || !want) return;
    error = errno;
    failed = watch.session;
  }
  // Called from inside the session's write: closing it is left to a
  // worker's task, with the queue's lock gone.
  Post([failed, error] {
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                       "connection from " + failed->Peer() + " cannot be written to again: " + ErrnoText(error) +
                           "; closing it");
    failed->Close();
  });
}

void EpollServerLoop::OnWritable(Watch& watch) {
  std::shared_ptr<ServerSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = watch.session;
  }
  if (session) RunGuarded([&] { session->Writable(); }, WIREX_FUNCTION);
}

void EpollServerLoop::OnEnded(Watch& watch, std::uint32_t flags) {
  std::shared_ptr<ServerSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watch.ended.load(std::memory_order_relaxed)) session = watch.session;
  }
  if (!session) return;
  // Read to its end: only room for the replies, or the close, is news. A
  // peer that went away entirely may announce it without room (its hang-up
  // alone): the replies are tried all the same, and fail then.
  if (!session->IsClosed()) RunGuarded([&] { session->Writable(); }, WIREX_FUNCTION);
  if (session->IsClosed()) {
    auto removed = RemoveIf(watch, session.get());
  }
}

void EpollServerLoop::Signal(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EpollServerLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    first = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  // One worker is woken; more follow, through the help timer, while tasks
  // stay queued (Drain).
  if (first) Signal(wake_);
}

void EpollServerLoop::Queue(const std::shared_ptr<ServerSession>& session, std::vector<FrameReader::Whole>& requests,
                            std::size_t count) {
  if (count == 0) return;
  fair_.Push(session->QueueClient(), session, requests, count);
  ArmHelp();
}

void EpollServerLoop::ArmHelp() {
  if (helpArmed_.load(std::memory_order_relaxed) || helpArmed_.exchange(true, std::memory_order_acq_rel)) return;
  itimerspec after{};
  after.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(LoopPolicy::kHelpAfter).count());
  if (::timerfd_settime(help_, 0, &after, nullptr) != 0) {
    // No timer: a worker is woken at once instead.
    helpArmed_.store(false, std::memory_order_release);
    Signal(wake_);
  }
}

void EpollServerLoop::ScheduleTick(int milliseconds) {
  if (milliseconds < 1) milliseconds = 1;
  const auto at = LoopPolicy::Clock::now() + std::chrono::milliseconds(milliseconds);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || !LoopPolicy::Sooner(tickArmed_ ? tickAt_ : LoopPolicy::NoTick(), at)) return;
  tickArmed_ = true;
  tickAt_ = at;
  itimerspec period{};
  period.it_value.tv_sec = milliseconds / 1000;
  period.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  ::timerfd_settime(timer_, 0, &period, nullptr);
}

void EpollServerLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  Signal(stop_);
  {
    std::lock_guard<std::mutex> lock(parkMutex_);
    parkStop_ = true;
  }
  parkWake_.notify_all();
  pool_.Stop();
  std::vector<std::shared_ptr<ServerSession>> sessions;
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& watch : watches_) {
      if (auto session = RemoveLocked(*watch)) sessions.push_back(std::move(session));
    }
  }
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    tasks.swap(tasks_);
  }
  // The requests still waiting hold their sessions.
  std::vector<FairQueue::Job> jobs = fair_.Clear();
  // Released here, with no lock held.
}

bool EpollServerLoop::BecomePoller(WorkerPool::Worker& worker) {
  for (;;) {
    std::size_t seen = pollers_.load(std::memory_order_relaxed);
    while (seen < pollerLimit_) {
      if (pollers_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) return true;
    }
    // Enough others wait on the set: this one waits until the last of them
    // leaves it with work.
    std::unique_lock<std::mutex> lock(parkMutex_);
    ++parked_;
    const auto ready = [this] { return parkStop_ || pollers_.load(std::memory_order_acquire) < pollerLimit_; };
    bool woken = true;
    if (pool_.Grown()) {
      woken = parkWake_.wait_for(lock, WorkerPool::kRetireAfter, ready);
    } else {
      parkWake_.wait(lock, ready);
    }
    --parked_;
    if (parkStop_) return false;
    if (!woken) {
      lock.unlock();
      if (pool_.Retire(worker)) return false;
    }
  }
}

void EpollServerLoop::LeavePolling() {
  // Sequentially consistent, as a keeper's count of itself and its look at
  // the pollers (Keep): of the last poller leaving and a keeper about to
  // wait, at least one sees the other, so the set is never left unwatched
  // for a keeper that waits.
  if (pollers_.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  // No one waits on the set any more while this one (and every other
  // poller before it) serves: one parked worker takes its place, and with
  // none parked every worker is busy.
  bool parked = false;
  {
    std::lock_guard<std::mutex> lock(parkMutex_);
    parked = parked_ != 0;
    if (parked) parkWake_.notify_one();
  }
  if (parked) return;
  // A keeper waiting for its connection's next call takes the set instead.
  if (idleKeepers_.load(std::memory_order_seq_cst) != 0) Signal(nudge_);
  pool_.Saturated();
}

bool EpollServerLoop::NoneParked() {
  std::lock_guard<std::mutex> lock(parkMutex_);
  return parked_ == 0;
}

void EpollServerLoop::Run(WorkerPool::Worker& worker) {
  std::vector<std::uint8_t> buffer(kReadBytes);
  std::vector<FrameReader::Whole> requests;
  bool reported = false;
  for (;;) {
    worker.Idle();
    if (!BecomePoller(worker)) return;
    epoll_event event{};
    // A worker past the core waits for work only so long, then ends.
    const bool grown = pool_.Grown();
    // The tick has a timer of its own: no wait here is for it.
    const unsigned long waitMs = LoopPolicy::WaitMs(LoopPolicy::NoTick(), LoopPolicy::NoTick(), grown);
    const int n = ::epoll_wait(epoll_, &event, 1, waitMs == LoopPolicy::kWaitForever ? -1 : static_cast<int>(waitMs));
    LeavePolling();
    worker.Begin();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!reported) {
        internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                           "waiting for the server's connections failed: " + ErrnoText(errno));
        reported = true;
      }
      ::usleep(100 * 1000);
      continue;
    }
    if (n == 0) {
      if (grown && pool_.Retire(worker)) return;
      continue;
    }
    if (!Dispatch(worker, event, buffer, requests)) return;
    Drain(worker, buffer, requests);
  }
}

bool EpollServerLoop::Dispatch(WorkerPool::Worker& worker, const epoll_event& event, std::vector<std::uint8_t>& buffer,
                               std::vector<FrameReader::Whole>& requests) {
  void* const tag = event.data.ptr;
  if (tag == &stop_) return false;
  if (tag == &timer_) {
    OnTimer();
  } else if (tag == &help_) {
    std::uint64_t expirations = 0;
    while (::read(help_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    helpArmed_.store(false, std::memory_order_release);
  } else if ((reinterpret_cast<std::uintptr_t>(tag) & kListenBit) != 0) {
    OnListener(worker, *reinterpret_cast<ListenWatch*>(reinterpret_cast<std::uintptr_t>(tag) & ~kListenBit),
               event.events, buffer, requests);
  } else if (tag != &wake_) {
    OnSession(worker, *static_cast<Watch*>(tag), event.events, buffer, requests);
  }
  // The wake is for posted tasks, which Drain runs.
  return true;
}

bool EpollServerLoop::PollBetweenRequests(WorkerPool::Worker& worker, std::vector<std::uint8_t>& buffer,
                                          std::vector<FrameReader::Whole>& requests) {
  // Only while no worker waits on the set, and one at a time: a worker that
  // waits there takes the events itself.
  std::size_t none = 0;
  if (pollers_.load(std::memory_order_relaxed) != 0 ||
      !pollers_.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) {
    return true;
  }
  epoll_event event{};
  const int n = ::epoll_wait(epoll_, &event, 1, 0);
  pollers_.fetch_sub(1, std::memory_order_acq_rel);
  if (n != 1) return true;
  return Dispatch(worker, event, buffer, requests);
}

void EpollServerLoop::Drain(WorkerPool::Worker& worker, std::vector<std::uint8_t>& buffer,
                            std::vector<FrameReader::Whole>& requests) {
  // The client whose request this worker served last: counted as served by
  // it until the next is taken.
  std::shared_ptr<FairQueue::Client> serving;
  std::size_t sincePoll = 0;
  for (;;) {
    std::function<void()> task;
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(taskMutex_);
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
        more = !tasks_.empty();
      }
    }
    if (task) {
      if (more || fair_.Waiting() != 0) ArmHelp();
      worker.Begin();
      RunGuarded(task, WIREX_FUNCTION);
      continue;
    }
    if (LoopPolicy::LookAtSet(sincePoll)) {
      // New connections' hellos and first calls are read while every worker
      // serves: so they take their turns with the others'.
      sincePoll = 0;
      if (!PollBetweenRequests(worker, buffer, requests)) break;
    }
    FairQueue::Job job;
    std::shared_ptr<FairQueue::Client> next;
    const bool taken = fair_.Next(serving.get(), next, job);
    serving = std::move(next);
    if (!taken) return;
    // The next one is this worker's too once this one is done; another
    // worker is woken for it only if this one takes long.
    if (fair_.Waiting() != 0) ArmHelp();
    worker.Begin();
    RunGuarded([&] { job.session->Serve(std::move(job.request)); }, WIREX_FUNCTION);
    ++sincePoll;
  }
  fair_.Done(serving.get());
}


void EpollServerLoop::OnTimer() {
  std::uint64_t expirations = 0;
  ssize_t got = 0;
  do {
    got = ::read(timer_, &expirations, sizeof expirations);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof expirations)) return;
  int pausedMs = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tickArmed_ = false;
    pausedMs = RearmDueLocked(std::chrono::steady_clock::now());
  }
  if (pausedMs != 0) ScheduleTick(pausedMs);
  if (tick_) RunGuarded(tick_, WIREX_FUNCTION);
}

void EpollServerLoop::OnSession(WorkerPool::Worker& worker, Watch& watch, std::uint32_t flags,
                                std::vector<std::uint8_t>& buffer, std::vector<FrameReader::Whole>& requests) {
  if (watch.ended.load(std::memory_order_acquire)) {
    OnEnded(watch, flags);
    return;
  }
  if ((flags & EPOLLOUT) != 0) {
    OnWritable(watch);
    // Room alone: nothing to read.
    if ((flags & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
  }
  if ((flags & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) watch.ending.store(true, std::memory_order_release);
  // Another worker reads the socket now: it reads again before it gives the
  // reading back, since this event counts.
  if (watch.events.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  Read(worker, watch, buffer, requests, nullptr);
}

void EpollServerLoop::Read(WorkerPool::Worker& worker, Watch& watch, std::vector<std::uint8_t>& buffer,
                           std::vector<FrameReader::Whole>& requests, const FirstRead* first, bool mayKeep) {
  std::shared_ptr<ServerSession> session = watch.session;
  const int fd = watch.fd;
  requests.clear();
  const auto postAll = [&] {
    Queue(session, requests, requests.size());
    requests.clear();
  };
  for (;;) {
    unsigned seen = 1;
    ssize_t got = 0;
    int error = 0;
    if (first != nullptr) {
      // Read before the socket joined the set: only the reader's own event
      // came before it, and any of joining counts as news.
      got = first->got;
      error = first->error;
      first = nullptr;
    } else {
      seen = watch.events.load(std::memory_order_acquire);
      do {
        got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      error = got < 0 ? errno : 0;
    }
    if (got == 0 || (got < 0 && error != EAGAIN && error != EWOULDBLOCK)) {
      // Requests read before the end are answered before the session closes.
      postAll();
      if (session->Settled()) {
        // Nothing runs nor waits to be sent, nor can any more: the session
        // closes in End. Out of the set first, so that its shutdown wakes
        // no worker.
        auto removed = Remove(watch);
        RunGuarded([&] { session->End(); }, WIREX_FUNCTION);
        return;
      }
      RunGuarded([&] { session->End(); }, WIREX_FUNCTION);
      if (!session->IsClosed()) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          watch.ended.store(true, std::memory_order_release);
        }
        // The events before the flag went to the reading: replies waiting
        // for a peer that has gone are tried now, and fail.
        RunGuarded([&] { session->Writable(); }, WIREX_FUNCTION);
      }
      // A close after the flag finds it (its edge); one before it, this.
      if (session->IsClosed()) {
        auto removed = RemoveIf(watch, session.get());
      }
      return;
    }
    if (got > 0) {
      ServerSession::Taken taken = ServerSession::Taken::kClosed;
      // At a bound, what was read goes out before the pause is in place (a
      // function of one reference: no allocation).
      RunGuarded(
          [&] {
            taken = session->Take(buffer.data(), static_cast<std::size_t>(got), requests, [&postAll] { postAll(); });
          },
          WIREX_FUNCTION);
      if (taken == ServerSession::Taken::kClosed) {
        postAll();
        session->Close();
        auto removed = Remove(watch);
        return;
      }
      if (taken == ServerSession::Taken::kPaused) {
        // Read ahead as far as a session may: the reading is left to the
        // answer that takes the pause away (its events with it), and the
        // workers serve what this one read (queued before the pause).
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
    if (requests.size() == 1 && fair_.Waiting() == 0) {
      // A lone request soon after the last: the connection's calls come
      // back to back, and this worker keeps it while they do.
      const auto now = LoopPolicy::Clock::now();
      watch.streak = LoopPolicy::KeepStreak(watch.streak, watch.lastLone, now);
      watch.lastLone = now;
      if (watch.streak == LoopPolicy::kKeepStreak && mayKeep && TryKeep(watch, session)) {
        FrameReader::Whole last = std::move(requests.back());
        requests.clear();
        Keep(worker, watch, session, std::move(last), buffer, requests);
        return;
      }
    }
    if (watch.events.fetch_sub(seen, std::memory_order_acq_rel) == seen) break;
  }
  // From here another worker may read this connection's next bytes (and,
  // once the data connection ends, reuse the watch): only the copies above are used.
  if (requests.empty()) return;
  if (requests.size() > 1 || fair_.Waiting() != 0) {
    // Served in turn with the other clients' (Drain, next).
    postAll();
    return;
  }
  // A lone request while nothing else waits: served by the thread that read
  // it, with no hand-off.
  FrameReader::Whole last = std::move(requests.back());
  requests.clear();
  worker.Begin();
  RunGuarded([&] { session->Serve(std::move(last)); }, WIREX_FUNCTION);
}

bool EpollServerLoop::TryKeep(Watch& watch, const std::shared_ptr<ServerSession>& session) {
  if (keepers_.load(std::memory_order_relaxed) >= keeperLimit_ || pool_.Grown()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (freeKeeperSets_.empty() || stopping_ || watch.session != session || watch.writable ||
      watch.ended.load(std::memory_order_relaxed)) {
    return false;
  }
  const int set = freeKeeperSets_.back();
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = &watch;
  // Into the keeper's set before out of the shared one: a request that comes
  // meanwhile is seen in one of them (an event of the shared set only adds
  // to the events this reader holds).
  if (::epoll_ctl(set, EPOLL_CTL_ADD, watch.fd, &event) != 0) return false;
  if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, watch.fd, nullptr) != 0) {
    ::epoll_ctl(set, EPOLL_CTL_DEL, watch.fd, nullptr);
    return false;
  }
  freeKeeperSets_.pop_back();
  keepers_.fetch_add(1, std::memory_order_relaxed);
  watch.keptIn = set;
  watch.giveBack.store(false, std::memory_order_relaxed);
  return true;
}

bool EpollServerLoop::GiveBack(Watch& watch, const std::shared_ptr<ServerSession>& session, int fd) {
  std::shared_ptr<ServerSession> failed;
  int error = 0;
  bool back = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int set = watch.keptIn;
    watch.keptIn = -1;
    if (!stopping_ && watch.session == session) {
      epoll_event event{};
      event.events = Events(watch);
      event.data.ptr = &watch;
      // Into the shared set first: what came before is reported there (an
      // added socket is looked at), to this reader, whose events it holds.
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) {
        back = true;
      } else {
        error = errno;
        failed = session;
      }
    }
    // The descriptor is open (the session, held here, holds it).
    ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
    freeKeeperSets_.push_back(set);
    keepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (failed) {
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                       "connection from " + failed->Peer() + " cannot be watched again: " + ErrnoText(error) +
                           "; closing it");
    failed->Close();
    auto removed = RemoveIf(watch, failed.get());
  }
  return back;
}

void EpollServerLoop::Keep(WorkerPool::Worker& worker, Watch& watch, const std::shared_ptr<ServerSession>& session,
                           FrameReader::Whole first, std::vector<std::uint8_t>& buffer,
                           std::vector<FrameReader::Whole>& requests) {
  // Both the reader's, like the watch's descriptor, until it gives back.
  const int fd = watch.fd;
  const int set = watch.keptIn;
  const auto postAll = [&] {
    Queue(session, requests, requests.size());
    requests.clear();
  };
  worker.Begin();
  RunGuarded([&] { session->Serve(std::move(first)); }, WIREX_FUNCTION);
  // What ended the keeping: a read of the end or of an error (handed to
  // Read as its first), or none (got -1, EAGAIN).
  FirstRead ending{-1, EAGAIN};
  for (std::size_t served = 1;; ++served) {
    if (watch.giveBack.load(std::memory_order_acquire) ||
        LoopPolicy::KeeperGivesBack(served, keepers_.load(std::memory_order_relaxed))) {
      break;
    }
    idleKeepers_.fetch_add(1, std::memory_order_seq_cst);
    // No worker waits on the shared set, nor aside to take it (LeavePolling
    // may have looked for waiting keepers before this one counted itself):
    // this one takes it.
    if (pollers_.load(std::memory_order_seq_cst) == 0 && NoneParked()) {
      idleKeepers_.fetch_sub(1, std::memory_order_seq_cst);
      break;
    }
    worker.Idle();
    epoll_event ready{};
    const int n = ::epoll_wait(set, &ready, 1, -1);
    idleKeepers_.fetch_sub(1, std::memory_order_seq_cst);
    worker.Begin();
    if (n < 0 && errno == EINTR) continue;
    // A nudge that found a poller back on the shared set by now, or that
    // came while this keeper served (the nudge is offered to each set in
    // turn until one has a waiter), is no call for this one.
    if (n == 1 && ready.data.ptr == &nudge_ && pollers_.load(std::memory_order_acquire) != 0) continue;
    // The stop, a nudge, room wanted for replies, or a failed wait.
    if (n != 1 || ready.data.ptr != &watch || (ready.events & EPOLLOUT) != 0 ||
        watch.giveBack.load(std::memory_order_acquire)) {
      break;
    }
    ssize_t got = 0;
    do {
      got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) {
      ending = FirstRead{got, got < 0 ? errno : 0};
      break;
    }
    requests.clear();
    ServerSession::Taken taken = ServerSession::Taken::kClosed;
    RunGuarded(
        [&] {
          taken = session->Take(buffer.data(), static_cast<std::size_t>(got), requests, [&postAll] { postAll(); });
        },
        WIREX_FUNCTION);
    if (taken != ServerSession::Taken::kReadOn || requests.size() != 1 ||
        static_cast<std::size_t>(got) == buffer.size() || fair_.Waiting() != 0) {
      // Anything but one lone request goes the usual way, from the set.
      const bool back = GiveBack(watch, session, fd);
      postAll();
      if (taken == ServerSession::Taken::kClosed) {
        session->Close();
        auto removed = RemoveIf(watch, session.get());
        return;
      }
      // Paused: the answer that takes the pause away hands the reading on.
      if (back && taken == ServerSession::Taken::kReadOn) Read(worker, watch, buffer, requests, nullptr, false);
      return;
    }
    watch.lastLone = LoopPolicy::Clock::now();
    FrameReader::Whole next = std::move(requests.back());
    requests.clear();
    RunGuarded([&] { session->Serve(std::move(next)); }, WIREX_FUNCTION);
  }
  // Back in the set with the reading still this worker's: it reads what
  // came meanwhile (or the end it read), or gives the reading back.
  const bool ended = ending.got >= 0 || ending.error != EAGAIN;
  if (GiveBack(watch, session, fd)) Read(worker, watch, buffer, requests, ended ? &ending : nullptr, false);
}

void EpollServerLoop::WatchListener(int fd, AcceptStep step) {
  ListenWatch* listen = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) throw std::runtime_error("the server is stopping");
    listens_.push_back(std::make_unique<ListenWatch>());
    listen = listens_.back().get();
    listen->fd = fd;
    listen->step = std::move(step);
    try {
      AddToSet(fd, reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(listen) | kListenBit),
               EPOLLIN | EPOLLET);
    } catch (...) {
      listen->step = nullptr;
      listen->fd = -1;
      throw;
    }
  }
}

void EpollServerLoop::UnwatchListener(int fd) {
  AcceptStep gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& listen : listens_) {
      if (listen->fd != fd || !listen->step) continue;
      // Still open (its listener stops after this), so this removes exactly
      // the socket that was added.
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      gone = std::move(listen->step);
      listen->step = nullptr;
      listen->fd = -1;
    }
  }
  // Released with no lock held.
}

bool EpollServerLoop::ModifyListenLocked(ListenWatch& listen, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(&listen) | kListenBit);
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen.fd, &event) == 0;
}

int EpollServerLoop::RearmDueLocked(std::chrono::steady_clock::time_point now) {
  int soonest = 0;
  for (auto& listen : listens_) {
    if (!listen->step || listen->pausedUntil == std::chrono::steady_clock::time_point{}) continue;
    if (now >= listen->pausedUntil) {
      listen->pausedUntil = {};
      // A modification looks at the socket again: peers that waited all
      // along are reported as an edge.
      ModifyListenLocked(*listen, EPOLLIN | EPOLLET);
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(listen->pausedUntil - now).count();
    const int ms = static_cast<int>(std::max<std::int64_t>(left, 1));
    if (soonest == 0 || ms < soonest) soonest = ms;
  }
  return soonest;
}

void EpollServerLoop::OnListener(WorkerPool::Worker& worker, ListenWatch& listen, std::uint32_t flags,
                                 std::vector<std::uint8_t>& buffer, std::vector<FrameReader::Whole>& requests) {
  AcceptStep step;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !listen.step) return;
    step = listen.step;
  }
  Fresh fresh;
  fresh.loop = this;
  // A step that throws (logged by RunGuarded) is paced as a shortage is:
  // peers still waiting would make no edge of their own.
  LocalListener::Accepting accepting = LocalListener::Accepting::kPause;
  {
    struct Here {
      Fresh* const previous = freshHere_;
      explicit Here(Fresh& fresh) { freshHere_ = &fresh; }
      ~Here() { freshHere_ = previous; }
      Here(const Here&) = delete;
      Here& operator=(const Here&) = delete;
    } here(fresh);
    worker.Begin();
    RunGuarded([&] { accepting = step(LoopPolicy::kAcceptBatch, (flags & EPOLLIN) != 0); }, WIREX_FUNCTION);
  }
  step = nullptr;
  bool paused = false;
  if (accepting == LocalListener::Accepting::kMore || accepting == LocalListener::Accepting::kPause) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && listen.step) {
      if (accepting == LocalListener::Accepting::kMore) {
        // Another turn, as an edge for a worker that waits on the set (or
        // for this one once it is back there).
        ModifyListenLocked(listen, EPOLLIN | EPOLLET);
      } else {
        // Out of the set, so that a socket that stays readable is not spun
        // on; the tick puts it back.
        ModifyListenLocked(listen, 0);
        listen.pausedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(LocalListener::kBackoffMs);
        paused = true;
      }
    }
  }
  if (paused) ScheduleTick(LocalListener::kBackoffMs);

  // The new sessions' first bytes, read before their sockets join the set:
  // the hello there already wakes nobody else.
  for (auto& [watch, session] : fresh.sessions) {
    const int fd = watch->fd;
    FirstRead first{0, 0};
    do {
      first.got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (first.got < 0 && errno == EINTR);
    first.error = first.got < 0 ? errno : 0;
    std::string failed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stop took the watch meanwhile.
      if (stopping_ || watch->session != session) continue;
      try {
        AddToSet(fd, watch, Events(*watch));
      } catch (const std::exception& e) {
        failed = e.what();
      }
    }
    if (!failed.empty()) {
      auto removed = Remove(*watch);
      internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                         "connection from " + session->Peer() + " cannot be served: " + failed);
      session->Close();
      continue;
    }
    Read(worker, *watch, buffer, requests, &first);
  }
}

}  // namespace brix::corekit::wirex
