#include "host/ServiceHost.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "core/Connection.h"
#include "core/LiveCounters.h"
#include "core/Settings.h"
#include "core/PeerEntryLimiter.h"
#include "host/ForeignDataConnection.h"
#include "host/LaneGroup.h"
#include "host/ServerLoop.h"
#include "host/ServerSession.h"
#include "host/ServiceRegistry.h"
#include "transport/LocalTransport.h"
#include "wire/Frame.h"

namespace brix::corekit::wirex {
namespace {

void TrimMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

ServiceHost::ServiceHost() = default;

ServiceHost::~ServiceHost() { Withdraw(); }

std::shared_ptr<ServiceHost> ServiceHost::Find(const std::string& service) { return ServiceRegistry::Find(service); }

int ServiceHost::TickMilliseconds(int peerTimeoutMs) { return std::clamp(peerTimeoutMs / 4, 5, 1000); }

void ServiceHost::Publish(Publication publication, std::weak_ptr<IReceiver> receiver) {
  auto next = std::make_shared<const Publication>(std::move(publication));
  const bool claimedNow = ServiceRegistry::Claim(next->service, this, weak_from_this());

  // The socket is taken before the publication changes, so a refused socket
  // (a live server elsewhere) leaves this host as it was.
  std::shared_ptr<LocalListener> started;
  std::shared_ptr<ServerLoop> loop;
  bool needListener = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    needListener = !next->endpoint.empty() && (!listener_ || listener_->Path() != next->endpoint);
    publishing_ = true;
    // A published socket gets its workers now, so that the server's threads
    // are as many with no peer as with thousands; and before the listener
    // starts, which they may drive.
    if (!next->endpoint.empty()) {
      try {
        loop = LoopLocked(*next);
      } catch (const std::exception& e) {
        internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                           std::string("the server's workers cannot be started yet: ") + e.what());
      }
    }
  }
  // Ends the wait of peers handed over meanwhile: when the publication is in
  // place, or when this Publish fails. Before an old listener is stopped,
  // whose accept thread (or a worker in its accept step) may be one of
  // those waiting.
  struct Published {
    ServiceHost& host;
    bool done = false;  // the publication is in place, publishing_ cleared
    ~Published() {
      if (done) return;
      {
        std::lock_guard<std::mutex> lock(host.mutex_);
        host.publishing_ = false;
      }
      host.published_.notify_all();
    }
  } published{*this};
  if (needListener) {
    try {
      // The host outlives its listener (stopped before the host goes), as
      // it does as the listener's IServerListener.
      started = LocalTransport::Listen(next->endpoint, *this, [this](std::shared_ptr<NativeDataConnection> accepted) {
        Serve(std::move(accepted));
      });
      // Where the loop can, its workers take the new peers themselves: no
      // accept thread, no hand-off.
      const bool driven = loop && loop->TakesListeners() && started->DriveFromOutside();
      started->Start();
      if (driven) {
        try {
          loop->WatchListener(started->ListeningFd(),
                              [weak = std::weak_ptr<LocalListener>(started)](std::size_t most, bool readable) {
                                const auto listener = weak.lock();
                                return listener ? listener->AcceptWaiting(most, readable)
                                                : LocalListener::Accepting::kStopped;
                              });
        } catch (...) {
          started->Stop();
          throw;
        }
      }
    } catch (...) {
      if (claimedNow) ServiceRegistry::Unclaim(next->service, this);
      throw;
    }
  }

  std::shared_ptr<const Publication> previous;
  std::shared_ptr<LocalListener> stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(publication_, next);
    if (!previous) publishedAt_ = std::chrono::steady_clock::now();
    receiver_ = std::move(receiver);
    publishing_ = false;
    published.done = true;
    if (started) {
      stopped = std::exchange(listener_, std::move(started));
    } else if (next->endpoint.empty()) {
      stopped = std::move(listener_);
    }
    if (stopped && !loop) loop = loop_;
  }
  published_.notify_all();
  if (stopped) {
    // Out of the loop's set while its descriptor is still open.
    if (loop) loop->UnwatchListener(stopped->ListeningFd());
    stopped->Stop();
  }
  if (previous && previous->service != next->service) ServiceRegistry::Unclaim(previous->service, this);
}

void ServiceHost::Withdraw() {
  std::shared_ptr<const Publication> publication;
  std::shared_ptr<LocalListener> listener;
  std::shared_ptr<ServerLoop> watching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publication.swap(publication_);
    receiver_.reset();
    listener = std::move(listener_);
    watching = loop_;
  }
  if (publication) ServiceRegistry::Unclaim(publication->service, this);
  // First: once Stop returns no peer is handed over any more (no accept
  // step of the loop runs, nor begins: it was unwatched while its socket
  // was open), so the sessions taken below are all there are.
  if (listener) {
    if (watching) watching->UnwatchListener(listener->ListeningFd());
    listener->Stop();
  }
  watching.reset();

  std::vector<OpenEnd> ends;
  std::map<std::uint64_t, OpenSession> sessions;
  std::shared_ptr<ServerLoop> loop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ends.swap(ends_);
    sessions.swap(sessions_);
    pendingTotal_ = 0;
    loop = std::move(loop_);
  }
  // Outside the lock: closing drops stubs (user code) and reports back
  // through Forget and SessionClosed.
  for (auto& [serial, open] : sessions) open.session->Close();
  for (auto& open : ends) {
    if (auto end = open.end.lock()) end->Close();
  }
  sessions.clear();
  // Waits for the calls still running (their ends are closed: they finish
  // as lost connections).
  if (loop) loop->Stop();
  // What the bound across peers still holds is said now, not at some later
  // entry that may never come.
  PeerEntryLimiter::Process().Flush(true);
}

std::shared_ptr<Connection> ServiceHost::OpenServerEnd(std::vector<std::string> modules) {
  std::shared_ptr<const Publication> publication;
  std::weak_ptr<IReceiver> receiver;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    published_.wait(lock, [this] { return !publishing_; });
    publication = publication_;
    receiver = receiver_;
  }
  if (!publication) throw ConnectError("the service is not published");
  auto end = Connection::MakeServerEnd(std::move(modules), receiver, publication->maxStubs);
  try {
    end->PublishRegistered(publication->object, publication->objectName, publication->factory);
  } catch (const std::exception& e) {
    end->Close();
    throw ConnectError("service \"" + publication->service + "\" could not publish its object on a new connection: " +
                       e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (publication_) {
      ends_.erase(std::remove_if(ends_.begin(), ends_.end(), [](const OpenEnd& open) { return open.end.expired(); }),
                  ends_.end());
      ends_.push_back(OpenEnd{end.get(), end});
      return end;
    }
  }
  // Withdrawn while the end was being opened.
  end->Close();
  throw ConnectError("service \"" + publication->service + "\" was withdrawn while connecting");
}

void ServiceHost::Forget(const ConnectionHandler* end) {
  std::lock_guard<std::mutex> lock(mutex_);
  ends_.erase(std::remove_if(ends_.begin(), ends_.end(),
                             [end](const OpenEnd& open) { return open.raw == end || open.end.expired(); }),
              ends_.end());
}

std::string ServiceHost::Checksum() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publication_ ? publication_->checksum : std::string();
}

ProtocolFeatures ServiceHost::Offered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publication_ ? publication_->offered : ProtocolFeatures(ProtocolFeatures::kVersion, 0);
}

void ServiceHost::ClientConnected(std::shared_ptr<Ipc::DataConnection> dataConnection) {
  if (!dataConnection) return;
  Admit(std::make_shared<ForeignDataConnection>(std::move(dataConnection)), nullptr);
}

void ServiceHost::Disconnected() {}

std::shared_ptr<ServerLoop> ServiceHost::LoopLocked(const Publication& publication) {
  if (!loop_) {
    std::weak_ptr<ServiceHost> self = weak_from_this();
    loop_ = ServerLoop::Make(publication.serverThreads, publication.maxServerThreads, [self] {
      if (auto host = self.lock()) host->Tick();
    });
    std::lock_guard<std::mutex> lock(loopMutex_);
    tickLoop_ = loop_;
  }
  return loop_;
}

void ServiceHost::LogRefusal(const Ipc::DataConnection& dataConnection, const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t unlogged = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lastRefusalLog_ != std::chrono::steady_clock::time_point{} && now - lastRefusalLog_ < std::chrono::seconds(1)) {
      ++refusalsUnlogged_;
      return;
    }
    lastRefusalLog_ = now;
    unlogged = std::exchange(refusalsUnlogged_, 0);
  }
  std::string text =
      "refused a connection from " + dataConnection.PeerDescription() + ": " + why + " (WIREX_MAX_CONNECTIONS)";
  if (unlogged != 0) text += "; " + std::to_string(unlogged) + " more refused since the last entry";
  PeerEntryLimiter::Log(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogPeerRefused, text);
}

bool ServiceHost::EvictIdleClient(std::vector<std::shared_ptr<ServerSession>>& candidates, std::size_t limit) {
  // Quietest first by each session's own stamp (the map's order, the oldest
  // first, breaking ties). A client connection's stamp is the latest of its
  // lanes, never below the session's own: once a session's own stamp reaches
  // the best found, no later one can beat it, so a full server usually asks
  // only a few sessions' ends.
  struct Entry {
    std::uint64_t stamp;
    std::size_t order;
  };
  std::vector<Entry> heap;
  heap.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) heap.push_back(Entry{candidates[i]->LastActive(), i});
  const auto later = [](const Entry& a, const Entry& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.order > b.order;
  };
  std::make_heap(heap.begin(), heap.end(), later);
  std::shared_ptr<ServerSession> victim;
  std::uint64_t best = 0;
  while (!heap.empty() && (!victim || heap.front().stamp < best)) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::shared_ptr<ServerSession>& session = candidates[heap.back().order];
    heap.pop_back();
    std::uint64_t lastActive = 0;
    if (session->IdleClient(lastActive) && (!victim || lastActive < best)) {
      victim = session;
      best = lastActive;
    }
  }
  const bool found = victim != nullptr;
  if (found) {
    // The whole client connection goes: its lanes close with it.
    LiveCounters::Count(LiveCounters::Event::kEvictedIdle);
    victim->Evict("it was the client connection quiet longest, with no call and no object but the service's, when "
                  "the server was full (" +
                      std::to_string(limit) + " connections, WIREX_MAX_CONNECTIONS); making room for a new one",
                  internal::kLogIdleEvicted, 3);
  }
  // Released with no lock held.
  victim.reset();
  candidates.clear();
  return found;
}

void ServiceHost::Serve(std::shared_ptr<NativeDataConnection> dataConnection) {
  if (!dataConnection) return;
  NativeDataConnection* const native = dataConnection.get();
  Admit(std::move(dataConnection), native);
}

void ServiceHost::Admit(std::shared_ptr<LocalDataConnection> dataConnection, NativeDataConnection* native) {
  std::shared_ptr<ServerSession> session;
  std::shared_ptr<ServerSession> evicted;
  std::shared_ptr<ServerLoop> loop;
  std::string refusal;
  std::size_t limit = 0;
  int peerTimeoutMs = 0;
  std::string failure;
  std::vector<std::shared_ptr<ServerSession>> quiet;
  // The second round comes after an idle client was closed for room.
  for (int round = 0; round < 2 && session == nullptr && refusal.empty() && failure.empty(); ++round) {
    std::unique_lock<std::mutex> lock(mutex_);
    published_.wait(lock, [this] { return !publishing_; });
    if (!publication_) {
      refusal = "the service is not published";
      break;
    }
    limit = publication_->maxConnections;
    peerTimeoutMs = publication_->peerTimeoutMs;
    if (sessions_.size() >= limit) {
      // Room for a peer that greets properly: the oldest that has not yet
      // finished its hello goes first.
      for (auto it = sessions_.begin(); it != sessions_.end() && round == 0; ++it) {
        if (!it->second.session->Greeted()) {
          evicted = std::move(it->second.session);
          pendingTotal_ -= it->second.pending;
          sessions_.erase(it);
          break;
        }
      }
      if (!evicted && round == 0) {
        // Then a client that only holds the service and is quiet: its
        // lanes are told apart once this lock is gone.
        for (const auto& [serial, open] : sessions_) {
          if (open.session->Quiet()) quiet.push_back(open.session);
        }
        if (!quiet.empty()) {
          lock.unlock();
          if (EvictIdleClient(quiet, limit)) continue;
          lock.lock();
        }
      }
      if (!evicted && sessions_.size() >= limit) {
        refusal = "the server is full (" + std::to_string(limit) + " connections)";
        break;
      }
    }
    try {
      loop = LoopLocked(*publication_);
      session = std::make_shared<ServerSession>(dataConnection, weak_from_this(), publication_->maxFrameBytes,
                                                nextSerial_, admissions_);
      sessions_.emplace(nextSerial_++, OpenSession{session, 0});
      admissions_->fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      failure = e.what();
      session.reset();
    }
  }
  if (evicted) {
    LiveCounters::Count(LiveCounters::Event::kEvictedHello);
    evicted->Evict("it had not finished its hello when the server was full (" + std::to_string(limit) +
                   " connections); making room for a new one");
    evicted.reset();
  }
  if (!refusal.empty()) {
    // Written before the hello is read: the peer finds the reason where it
    // expects the hello's answer; waited for 100 ms at most (a fresh data
    // connection has room for it, and a peer that left misses it). Logged
    // before the data connection closes, so the peer sees its end only once
    // the entry is written.
    dataConnection->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    LiveCounters::Count(limit != 0 ? LiveCounters::Event::kRefusedFull : LiveCounters::Event::kRefusedUnpublished);
    Frame::WriteText(*dataConnection, FrameKind::kRefused, 0, refusal);
    if (limit != 0) LogRefusal(*dataConnection, refusal);
    dataConnection->Shutdown();
    return;
  }
  if (!session) {
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                       "connection from " + dataConnection->PeerDescription() + " cannot be served: " + failure);
    dataConnection->Shutdown();
    return;
  }
  // A peer that does not take its replies holds a worker no longer than it
  // may take for a frame of its own (and a little more for a large reply).
  session->BoundWrites(peerTimeoutMs);
  try {
    loop->Add(session, native);
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                       "connection from " + dataConnection->PeerDescription() + " cannot be served: " + e.what());
    session->Close();
    return;
  }
  LiveCounters::Count(LiveCounters::Event::kAccepted);
  if (Settings::Get().logConnections) {
    PeerEntryLimiter::Log(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogConnection,
                          "connection from " + dataConnection->PeerDescription() + " opened", 4);
  }
  // The hello's deadline.
  loop->ScheduleTick(TickMilliseconds(peerTimeoutMs));
}

void ServiceHost::PendingChanged(const ServerSession& session, std::size_t pending) {
  std::shared_ptr<ServerSession> victim;
  std::size_t victimPending = 0;
  std::size_t budget = 0;
  int tickMs = 0;
  std::shared_ptr<ServerLoop> loop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(session.Serial());
    if (found == sessions_.end()) return;
    pendingTotal_ = pendingTotal_ - found->second.pending + pending;
    found->second.pending = pending;
    budget = publication_ ? publication_->maxPendingBytes : 0;
    if (publication_) tickMs = TickMilliseconds(publication_->peerTimeoutMs);
    loop = loop_;
    if (budget != 0 && pendingTotal_ > budget) {
      // The map is ordered oldest first, so the first of equals wins.
      for (auto& [serial, open] : sessions_) {
        if (open.pending > victimPending) {
          victimPending = open.pending;
          victim = open.session;
        }
      }
    }
  }
  if (victim) {
    LiveCounters::Count(LiveCounters::Event::kEvictedMemory);
    victim->Evict("it holds " + std::to_string(victimPending) +
                  " bytes of unfinished frames, the most of any connection, and the server's budget of " +
                  std::to_string(budget) + " bytes for them (WIREX_MAX_PENDING_BYTES) is spent");
  }
  if (pending != 0 && loop && tickMs != 0) loop->ScheduleTick(tickMs);
}

void ServiceHost::SessionClosed(const ServerSession& session) {
  std::shared_ptr<ServerSession> closed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(session.Serial());
  if (found == sessions_.end()) return;
  pendingTotal_ -= found->second.pending;
  // Released after the lock (declared before it).
  closed = std::move(found->second.session);
  sessions_.erase(found);
}

bool ServiceHost::AddLanes(const std::shared_ptr<LaneGroup>& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = lanes_[group->Key()];
  if (!slot.expired()) return false;
  slot = group;
  return true;
}

std::shared_ptr<LaneGroup> ServiceHost::FindLanes(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = lanes_.find(key);
  return found == lanes_.end() ? nullptr : found->second.lock();
}

void ServiceHost::LanesClosed(const LaneGroup& group) {
  std::weak_ptr<LaneGroup> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = lanes_.find(group.Key());
  if (found == lanes_.end()) return;
  const auto held = found->second.lock();
  if (held && held.get() != &group) return;
  // Released after the lock (declared before it).
  gone = std::move(found->second);
  lanes_.erase(found);
}

void ServiceHost::WantTrim() {
  trimWanted_.store(true, std::memory_order_release);
  std::shared_ptr<ServerLoop> loop;
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    loop = tickLoop_.lock();
  }
  if (loop) {
    loop->ScheduleTick(100);
  } else if (trimWanted_.exchange(false, std::memory_order_acq_rel)) {
    TrimMemory();
  }
}

void ServiceHost::DeadlineStarted() {
  std::shared_ptr<ServerLoop> loop;
  int tickMs = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!publication_) return;
    tickMs = TickMilliseconds(publication_->peerTimeoutMs);
    loop = loop_;
  }
  if (loop) loop->ScheduleTick(tickMs);
}

void ServiceHost::Tick() {
  using Clock = ServerSession::Clock;
  const auto now = Clock::now();
  struct Expired {
    std::shared_ptr<ServerSession> session;
    std::string why;
    LiveCounters::Event event;
  };
  std::vector<Expired> expired;
  bool running = false;
  int tickMs = 0;
  std::shared_ptr<ServerLoop> loop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (publication_) {
      const int timeoutMs = publication_->peerTimeoutMs;
      tickMs = TickMilliseconds(timeoutMs);
      const auto bound = std::chrono::milliseconds(timeoutMs);
      for (auto& [serial, open] : sessions_) {
        const auto& session = open.session;
        if (session->IsClosed()) continue;
        Clock::time_point since;
        if (!session->Greeted()) {
          if (now - session->AcceptedAt() >= bound) {
            expired.push_back({session,
                               "it did not complete its hello within " + std::to_string(timeoutMs) +
                                   " ms (WIREX_CONNECT_TIMEOUT_MS)",
                               LiveCounters::Event::kTimedOutHello});
          } else {
            running = true;
          }
        } else if (session->WriteWaiting()) {
          if (session->WriteOverdue(now)) {
            expired.push_back({session, session->WriteTimedOut(), LiveCounters::Event::kTimedOutWrite});
          } else {
            running = true;
          }
        } else if (session->InFrameSince(since)) {
          if (now - since >= bound) {
            expired.push_back({session,
                               "a frame stayed unfinished for " + std::to_string(timeoutMs) + " ms (" +
                                   std::to_string(open.pending) + " bytes of it received; WIREX_CONNECT_TIMEOUT_MS)",
                               LiveCounters::Event::kTimedOutFrame});
          } else {
            running = true;
          }
        }
      }
    }
    loop = loop_;
  }
  for (Expired& e : expired) {
    if (!e.session->IsClosed()) LiveCounters::Count(e.event);
    e.session->Evict(e.why);
  }
  expired.clear();
  if (trimWanted_.exchange(false, std::memory_order_acq_rel)) TrimMemory();
  // The summaries of entries left out across peers: ticking on while any
  // count is held, so that each comes out without waiting for another entry.
  const bool entriesHeld = PeerEntryLimiter::Process().Flush();
  if ((running || (entriesHeld && tickMs > 0)) && loop) loop->ScheduleTick(tickMs);
}

bool ServiceHost::TakeSnapshot(Snapshot& out) const {
  std::shared_ptr<ServerLoop> loop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!publication_) return false;
    const Publication& p = *publication_;
    out.limits.maxConnections = p.maxConnections;
    out.limits.maxStubs = p.maxStubs;
    out.limits.maxFrameBytes = p.maxFrameBytes;
    out.limits.maxPendingBytes = p.maxPendingBytes;
    out.limits.serverThreads = p.serverThreads;
    out.limits.maxServerThreads = p.maxServerThreads;
    out.limits.connectTimeoutMs = static_cast<std::uint64_t>(p.peerTimeoutMs);
    out.publishedAt = publishedAt_;
    out.sessions.reserve(sessions_.size());
    for (const auto& [serial, open] : sessions_) out.sessions.push_back(open.session);
    loop = loop_;
  }
  out.limits.logConnections = Settings::Get().logConnections ? 1 : 0;
  if (loop) loop->CountWorkers(out.workersBusy, out.workers);
  return true;
}

}  // namespace brix::corekit::wirex
