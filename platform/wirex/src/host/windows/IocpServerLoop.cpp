#include "host/windows/IocpServerLoop.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/LoopPolicy.h"
#include "host/ServerSession.h"
#include "transport/windows/PipeDataConnection.h"
#include "wire/WindowsApi.h"
#include "transport/windows/WindowsError.h"

namespace brix::corekit::wirex {

namespace {

// What a session's posted read takes at most: its buffer lives as long as
// the connection, so it is small; a read that fills it is followed by one
// into the worker's large buffer.
constexpr std::size_t kPostedBytes = 4 * 1024;
// What a worker's follow-up read takes at most (many small frames, or a
// large one in pieces).
constexpr std::size_t kReadBytes = 64 * 1024;
// Completion keys of the loop's own packets; a session's read completes
// under the address of its watch, which is never one of these.
constexpr ULONG_PTR kWakeKey = 1;  // the tick was rescheduled
constexpr ULONG_PTR kTaskKey = 2;  // a posted task (the OVERLAPPED pointer is the task)
constexpr ULONG_PTR kStopKey = 3;
constexpr ULONG_PTR kTurnKey = 4;  // serve the next requests of the FairQueue
// Requests one turn packet serves before its worker takes the port's next
// packet: few enough that a read's completion waits little, many enough
// that a packet (a wineserver round trip under wine) is not paid per request.
constexpr std::size_t kTurnRequests = 16;
static_assert(LoopPolicy::kWaitForever == INFINITE, "the policy's wait with no end is the system's");

LoopPolicy::Clock::time_point DueAt(LoopPolicy::Clock::rep due) {
  return LoopPolicy::Clock::time_point(LoopPolicy::Clock::duration(due));
}

}  // namespace

struct IocpServerLoop::Watch {
  OVERLAPPED overlapped{};
  std::shared_ptr<ServerSession> session;
  PipeDataConnection* dataConnection = nullptr;  // the session's
  std::vector<std::uint8_t> buffer;
};

std::shared_ptr<ServerLoop> ServerLoop::Make(std::size_t workers, std::size_t mostWorkers, std::function<void()> tick) {
  auto loop = std::make_shared<IocpServerLoop>(workers, mostWorkers, std::move(tick));
  loop->Start();
  return loop;
}

IocpServerLoop::IocpServerLoop(std::size_t workers, std::size_t mostWorkers, std::function<void()> tick)
    : workers_(workers == 0 ? 1 : workers),
      tick_(std::move(tick)),
      fair_(FairQueue::ShareOf(workers_)),
      pool_(workers_, mostWorkers, [this](WorkerPool::Worker& worker) { Run(worker); }) {
  // As many may run at once as there may be workers: a worker busy in a call
  // holds up no packet, as on Linux.
  port_ = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<DWORD>(pool_.Most()));
  if (port_ == nullptr) {
    throw std::runtime_error("the server's event loop cannot be made: " + WindowsErrorText(::GetLastError()));
  }
}

IocpServerLoop::~IocpServerLoop() {
  // Every read has completed before the workers ended; what is left are
  // tasks posted after the stop, and stop packets no worker took.
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, 0) && overlapped == nullptr) break;
    if (key == kTaskKey) delete reinterpret_cast<std::function<void()>*>(overlapped);
  }
  ::CloseHandle(port_);
}

void IocpServerLoop::Start() {
  try {
    pool_.Start(weak_from_this());
  } catch (...) {
    stopping_.store(true);
    throw;
  }
}

void IocpServerLoop::PostPacket(std::uintptr_t key, void* overlapped) {
  if (!::PostQueuedCompletionStatus(port_, 0, static_cast<ULONG_PTR>(key), static_cast<OVERLAPPED*>(overlapped))) {
    throw std::runtime_error("the server's event loop cannot queue work: " + WindowsErrorText(::GetLastError()));
  }
}

void IocpServerLoop::Add(const std::shared_ptr<ServerSession>& session, NativeDataConnection* dataConnection) {
  if (dataConnection == nullptr)
    throw std::runtime_error("the server's event loop serves named-pipe data connections only");
  auto owned = std::make_unique<Watch>();
  owned->session = session;
  owned->dataConnection = dataConnection;
  owned->buffer.resize(kPostedBytes);
  Watch* const watch = owned.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load()) throw std::runtime_error("the server is stopping");
    watches_.emplace(watch, std::move(owned));
  }
  // Replies that wait need no watching here: the write left in flight
  // completes on the port by itself (OnWritten). The writable hook only
  // makes the session's queue write that way.
  session->Attach(
      [weak = weak_from_this(), watch] {
        if (auto loop = weak.lock()) loop->Resume(*watch);
      },
      [](bool) {});
  unsigned long error = 0;
  if (!dataConnection->AttachToPort(port_, reinterpret_cast<std::uintptr_t>(watch), error)) {
    auto released = Release(*watch);
    throw std::runtime_error("the server's event loop cannot watch a pipe: " + WindowsErrorText(error));
  }
  // From here a worker may take the read's completion and free the watch.
  if (!Rearm(*watch)) {
    auto released = Release(*watch);
    RunGuarded([&] { session->End(); }, WIREX_FUNCTION);
  }
}

void IocpServerLoop::Resume(Watch& watch) {
  // The paused session's reading is this thread's: no read is posted, and
  // nobody else frees the watch.
  std::shared_ptr<ServerSession> session = watch.session;
  if (!Rearm(watch)) {
    auto released = Release(watch);
    RunGuarded([&] { session->End(); }, WIREX_FUNCTION);
  }
}

bool IocpServerLoop::Rearm(Watch& watch) {
  if (stopping_.load()) return false;
  watch.overlapped = OVERLAPPED{};
  return watch.dataConnection->StartRead(&watch.overlapped, watch.buffer.data(), watch.buffer.size());
}

std::shared_ptr<ServerSession> IocpServerLoop::Release(Watch& watch) {
  // A write still pending keeps the watch for its packet (OnWritten frees it).
  if (!watch.dataConnection->Retire()) return nullptr;
  return Free(watch);
}

std::shared_ptr<ServerSession> IocpServerLoop::Free(Watch& watch) {
  std::unique_ptr<Watch> owned;  // freed with no lock held
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watches_.find(&watch);
    if (found == watches_.end()) return nullptr;
    owned = std::move(found->second);
    watches_.erase(found);
    drained = DrainedLocked();
  }
  if (drained) QueueStop();
  return std::move(owned->session);
}

bool IocpServerLoop::DrainedLocked() {
  if (!stopping_.load() || stopQueued_ || !watches_.empty()) return false;
  stopQueued_ = true;
  return true;
}

void IocpServerLoop::QueueStop() {
  bool reported = false;
  // The pool is frozen by now (Stop did it first): one packet per worker.
  const std::size_t workers = pool_.Live();
  for (std::size_t i = 0; i < workers; ++i) {
    // Nothing else ends the workers: a port short of memory is tried again.
    while (!::PostQueuedCompletionStatus(port_, 0, kStopKey, nullptr)) {
      if (!reported) {
        internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                           "the server's workers cannot be told to stop yet: " + WindowsErrorText(::GetLastError()) +
                               "; trying again");
        reported = true;
      }
      ::Sleep(10);
    }
  }
}

void IocpServerLoop::Post(std::function<void()> task) {
  if (stopping_.load()) return;
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  try {
    PostPacket(kTaskKey, owned.get());
    owned.release();
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                       std::string("a request cannot be handed to a worker; serving it here: ") + e.what());
    RunGuarded(*owned, WIREX_FUNCTION);
  }
}

void IocpServerLoop::ScheduleTick(int milliseconds) {
  if (milliseconds < 1) milliseconds = 1;
  if (stopping_.load()) return;
  using Clock = std::chrono::steady_clock;
  const Clock::rep at = (Clock::now() + std::chrono::milliseconds(milliseconds)).time_since_epoch().count();
  Clock::rep due = tickDue_.load();
  do {
    if (!LoopPolicy::Sooner(DueAt(due), DueAt(at))) return;
  } while (!tickDue_.compare_exchange_weak(due, at));
  // A waiting worker takes the new time into its wait.
  try {
    PostPacket(kWakeKey, nullptr);
  } catch (const std::exception&) {
    // The next packet any worker takes looks at the tick as well.
  }
}

void IocpServerLoop::RunTickIfDue() {
  LoopPolicy::Clock::rep due = tickDue_.load();
  if (!LoopPolicy::TickDue(DueAt(due), LoopPolicy::Clock::now())) return;
  // One worker runs it; a tick scheduled meanwhile stays for the next.
  if (!tickDue_.compare_exchange_strong(due, 0)) return;
  if (tick_ && !stopping_.load()) RunGuarded(tick_, WIREX_FUNCTION);
}

void IocpServerLoop::Stop() {
  std::vector<std::shared_ptr<ServerSession>> sessions;
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.exchange(true)) return;
    // No worker is added or ends by itself from here: QueueStop counts them.
    pool_.Freeze();
    for (auto& [raw, watch] : watches_) sessions.push_back(watch->session);
    drained = DrainedLocked();
  }
  if (drained) QueueStop();
  tickDue_.store(0);
  // Each close shuts its data connection down, which cancels the session's
  // read; the workers free the watches as the cancelled reads complete, and end
  // once the last one has. A paused session has no read to cancel: its close
  // hands the reading back (Resume), which frees its watch here, since the
  // answers that would end the pause are not run any more.
  for (auto& session : sessions) session->Close();
  sessions.clear();
  pool_.Stop();
  // The requests still waiting hold their sessions; released here.
  std::vector<FairQueue::Job> jobs = fair_.Clear();
}

void IocpServerLoop::Run(WorkerPool::Worker& worker) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::uint8_t> buffer(kReadBytes);
  std::vector<FrameReader::Whole> requests;
  bool reported = false;
  auto lastWork = Clock::now();
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    // A worker past the core waits for work only so long, then ends.
    const bool grown = pool_.Grown();
    const DWORD waitMs = LoopPolicy::WaitMs(DueAt(tickDue_.load()), Clock::now(), grown);
    worker.Idle();
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    const BOOL ok = ::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, waitMs);
    const bool lastWaiting = waiting_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    worker.Begin();
    if (!ok && overlapped == nullptr) {
      const DWORD error = ::GetLastError();
      if (error == WAIT_TIMEOUT) {
        RunTickIfDue();
        if (grown && LoopPolicy::Retires(lastWork, Clock::now()) && pool_.Retire(worker)) return;
        continue;
      }
      if (!reported) {
        internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                           "waiting for the server's connections failed: " + WindowsErrorText(error));
        reported = true;
      }
      ::Sleep(100);
      continue;
    }
    if (key == kStopKey) return;
    lastWork = Clock::now();
    // Every other worker is busy: the pool looks for stuck ones.
    if (lastWaiting && key != kWakeKey) pool_.Saturated();
    if (key != kWakeKey && waitMs != INFINITE && tickDue_.load() != 0) {
      // This worker may have been the one waiting for the tick, and what it
      // took may run long: another takes the wait over.
      try {
        PostPacket(kWakeKey, nullptr);
      } catch (const std::exception&) {
        // The tick runs after this packet then.
      }
    }
    if (key == kTurnKey) {
      turns_.fetch_sub(1, std::memory_order_acq_rel);
      if (!stopping_.load()) RunTurn();
    } else if (key == kTaskKey) {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(overlapped));
      if (!stopping_.load()) RunGuarded(*task, WIREX_FUNCTION);
    } else if (key != kWakeKey) {
      // A session's packet: its read's, or its pending write's. Either keeps
      // the watch alive until this worker has handled it.
      auto* watch = reinterpret_cast<Watch*>(key);
      if (overlapped == &watch->overlapped) {
        OnRead(*watch, ok != FALSE, bytes, buffer, requests);
      } else {
        OnWritten(*watch, ok != FALSE, bytes);
      }
    }
    RunTickIfDue();
  }
}

void IocpServerLoop::OnRead(Watch& watch, bool ok, unsigned long bytes, std::vector<std::uint8_t>& buffer,
                            std::vector<FrameReader::Whole>& requests) {
  // This worker holds the read's completion: nobody else touches the watch
  // until it posts the next read.
  std::shared_ptr<ServerSession> session = watch.session;
  PipeDataConnection& dataConnection = *watch.dataConnection;
  if (!ok || bytes == 0) {
    // The end of the pipe, an error, or the read cancelled by a shutdown.
    auto released = Release(watch);
    RunGuarded([&] { session->End(); }, WIREX_FUNCTION);
    return;
  }
  requests.clear();
  using Taken = ServerSession::Taken;
  Taken taken = Taken::kClosed;
  RunGuarded([&] { taken = session->Take(watch.buffer.data(), bytes, requests); }, WIREX_FUNCTION);
  bool ended = false;
  if (taken == Taken::kReadOn && bytes == watch.buffer.size()) {
    // The small buffer came back full: what else has come takes one read.
    std::size_t available = 0;
    if (dataConnection.Available(available) && available != 0) {
      std::size_t got = 0;
      if (dataConnection.ReadSome(buffer.data(), std::min(available, buffer.size()), got, nullptr) ==
          LocalDataConnection::ReadOutcome::kRead) {
        RunGuarded([&] { taken = session->Take(buffer.data(), got, requests); }, WIREX_FUNCTION);
      } else {
        ended = true;
      }
    }
  }
  if (taken == Taken::kClosed) {
    session->Close();
    auto released = Release(watch);
    return;
  }
  // From here another worker may take this connection's next bytes (and, once
  // the data connection ends, free the watch): only the copies above are used.
  // Read ahead as far as a session may (kPaused): no next read is posted; the
  // answer that takes the pause away posts it, or the close (Resume).
  if (taken == Taken::kPaused) {
  } else if (ended || !Rearm(watch)) {
    auto released = Release(watch);
    // The requests taken are still answered: the session closes after them.
    RunGuarded([&] { session->End(); }, WIREX_FUNCTION);
  }
  if (requests.empty()) return;
  if (requests.size() > 1 || fair_.Waiting() != 0) {
    // Served in turn with the other clients'.
    fair_.Push(session->QueueClient(), session, requests, requests.size());
    requests.clear();
    OfferTurns();
    return;
  }
  // A lone request while nothing else waits: served by the thread that read
  // it, with no hand-off.
  FrameReader::Whole last = std::move(requests.back());
  requests.clear();
  RunGuarded([&] { session->Serve(std::move(last)); }, WIREX_FUNCTION);
}

void IocpServerLoop::OnWritten(Watch& watch, bool ok, unsigned long bytes) {
  // Until EndWrite the watch is this worker's to read; after it, a read that
  // ends may free it, so only these copies are used.
  std::shared_ptr<ServerSession> session = watch.session;
  if (watch.dataConnection->EndWrite()) {
    // The read was over already and left the watch to this packet.
    auto released = Free(watch);
  }
  // A cancelled write (the session closed) fails here, quietly.
  RunGuarded([&] { session->Sent(ok, bytes); }, WIREX_FUNCTION);
}

void IocpServerLoop::OfferTurns() {
  for (;;) {
    const std::size_t wanted = std::min(fair_.Waiting(), pool_.Live());
    std::size_t posted = turns_.load(std::memory_order_acquire);
    if (posted >= wanted) return;
    if (!turns_.compare_exchange_weak(posted, posted + 1, std::memory_order_acq_rel)) continue;
    try {
      PostPacket(kTurnKey, nullptr);
    } catch (const std::exception& e) {
      turns_.fetch_sub(1, std::memory_order_acq_rel);
      // A port that takes no packet now: this worker serves them itself.
      internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                         std::string("requests cannot be handed to other workers; serving them here: ") + e.what());
      while (fair_.Waiting() != 0) RunTurn(false);
      return;
    }
  }
}

void IocpServerLoop::RunTurn(bool offer) {
  // The client whose request this worker served last: counted as served by
  // it until the next is taken.
  std::shared_ptr<FairQueue::Client> serving;
  for (std::size_t served = 0; served < kTurnRequests; ++served) {
    FairQueue::Job job;
    std::shared_ptr<FairQueue::Client> next;
    const bool taken = fair_.Next(serving.get(), next, job);
    serving = std::move(next);
    if (!taken) return;
    // The requests still waiting get their turns on other workers meanwhile
    // (more of them once the pool has grown).
    if (offer) OfferTurns();
    RunGuarded([&] { job.session->Serve(std::move(job.request)); }, WIREX_FUNCTION);
    if (stopping_.load()) break;
  }
  fair_.Done(serving.get());
}

}  // namespace brix::corekit::wirex
