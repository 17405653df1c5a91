#include "host/ServerSession.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "core/CoarseClock.h"
#include "core/Connection.h"
#include "core/LiveCounters.h"
#include "core/Settings.h"
#include "host/LaneGroup.h"
#include "host/LiveViewReply.h"
#include "host/ServiceHost.h"
#include "host/WorkerPool.h"
#include "kovo/qel/EntryBudget.h"
#include "transport/LocalDataConnection.h"
#include "transport/PeerTrust.h"

namespace brix::corekit::wirex {

namespace {

// A session that held this much of an unfinished frame asks, once it is
// gone, for free memory to be given back to the system.
constexpr std::size_t kTrimAfterBytes = std::size_t{256} << 10;

std::string FrameProblem(ReadStatus status, const FrameHeader& header, std::size_t maxFrameBytes) {
  return std::string("a ") + ToText(status) + " frame (length " + std::to_string(header.length) + ", kind " +
         std::to_string(static_cast<unsigned>(header.kind)) + ", body limit " + std::to_string(maxFrameBytes) + ")";
}

}  // namespace

ServerSession::ServerSession(std::shared_ptr<LocalDataConnection> dataConnection, std::weak_ptr<ServiceHost> host,
                             std::size_t maxFrameBytes, std::uint64_t serial,
                             std::shared_ptr<const std::atomic<std::uint64_t>> admissions)
    : dataConnection_(std::move(dataConnection)),
      host_(std::move(host)),
      maxFrameBytes_(maxFrameBytes),
      serial_(serial),
      acceptedAt_(Clock::now()),
      admissions_(std::move(admissions)),
      lastActive_(admissions_ ? admissions_->load(std::memory_order_relaxed) : 0),
      lastActivityMs_(CoarseClock::NowMs()),
      reader_(maxFrameBytes) {}

ServerSession::~ServerSession() {
  if (mostPending_ >= kTrimAfterBytes) {
    if (auto host = host_.lock()) host->WantTrim();
  }
}

std::string ServerSession::Peer() const { return dataConnection_->PeerDescription(); }

PeerIdentity ServerSession::Identity() const { return dataConnection_->Peer(); }

ServerSession::Figures ServerSession::ReadFigures() const {
  Figures f;
  f.bytesIn = bytesIn_.load(std::memory_order_relaxed);
  f.bytesOut = bytesOut_.load(std::memory_order_relaxed);
  f.callsTaken = callsTaken_.load(std::memory_order_relaxed);
  f.callsServed = callsServed_.load(std::memory_order_relaxed);
  f.lastActivityMs = lastActivityMs_.load(std::memory_order_relaxed);
  return f;
}

std::size_t ServerSession::ObjectsHeld() const {
  std::shared_ptr<Connection> end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end = end_;
  }
  return end ? end->StubCount() : 0;
}

std::shared_ptr<LaneGroup> ServerSession::Lanes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lanes_;
}

void ServerSession::LogClosed() const {
  const auto ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - acceptedAt_).count();
  const Figures f = ReadFigures();
  char age[32];
  std::snprintf(age, sizeof age, "%lld.%03lld", static_cast<long long>(ageMs / 1000),
                static_cast<long long>(ageMs % 1000));
  PeerEntryLimiter::Log(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogConnection,
                        "connection from " + Peer() + " closed after " + age + " s: " +
                            std::to_string(f.callsServed) + " calls served, " + std::to_string(f.bytesIn) +
                            " bytes in, " + std::to_string(f.bytesOut) + " bytes out",
                        4);
}

bool ServerSession::AnswerLiveView(FrameReader::Whole& frame) {
  auto host = host_.lock();
  ByteStream body;
  try {
    if (!host || !LiveViewReply::Build(*host, *this, maxFrameBytes_, body)) {
      return WriteText(FrameKind::kFailed, frame.header.callId, "the service is not published");
    }
  } catch (const std::exception& e) {
    return WriteText(FrameKind::kFailed, frame.header.callId, std::string("no live view: ") + e.what());
  }
  const std::size_t bodyBytes = body.Size();
  const bool written = queue_.Write(FrameKind::kReply, frame.header.callId, body);
  if (written) bytesOut_.fetch_add(kFrameHeaderSize + bodyBytes, std::memory_order_relaxed);
  return written;
}

bool ServerSession::InFrameSince(Clock::time_point& since) const {
  const Clock::rep ticks = frameSince_.load(std::memory_order_acquire);
  if (ticks == 0) return false;
  since = Clock::time_point(Clock::duration(ticks));
  return true;
}

void ServerSession::LogPeer(const std::string& text) {
  LiveCounters::Count(LiveCounters::Event::kProtocolFault);
  kovo::qel::ScopedEntryBudget budget(peerEntries_);
  internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogBadFrame,
                     "connection from " + Peer() + ": " + text + "; closing the connection");
}

void ServerSession::Evict(const std::string& why, int code, int severity) {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  PeerEntryLimiter::Log(__FILE__, __LINE__, WIREX_FUNCTION, code,
                        "connection from " + Peer() + ": " + why + "; closing the connection", severity);
  Finish();
}

void ServerSession::BoundWrites(int timeoutMs) {
  if (timeoutMs <= 0) return;
  // A data connection that cannot send without waiting is bounded in its
  // writes; the others in the queue's waits.
  dataConnection_->BoundWrites(timeoutMs);
  queue_.BoundWrites(timeoutMs);
  writeBoundMs_ = timeoutMs;
}

std::string ServerSession::WriteTimedOut() const {
  static_assert(LocalDataConnection::kWriteBytesPerMs == 1024, "the entry says 1 ms per KiB");
  return "it did not take a reply within " + std::to_string(writeBoundMs_) +
         " ms and 1 ms per KiB of it (WIREX_CONNECT_TIMEOUT_MS)";
}

void ServerSession::WriteFailed() {
  if (writeBoundMs_ > 0 && dataConnection_->TimedOut()) {
    if (!IsClosed()) LiveCounters::Count(LiveCounters::Event::kTimedOutWrite);
    Evict(WriteTimedOut());
  } else {
    Close();
  }
}

void ServerSession::Attach(std::function<void()> resume, std::function<void(bool)> writable) {
  resume_ = std::move(resume);
  writable_ = std::move(writable);
  // A capture of one pointer: kept in place by the queue's function.
  queue_.SetWritableHook([this](bool want) { Waiting(want); });
}

void ServerSession::Waiting(bool want) {
  writable_(want);
  // The wait's deadline is the host's tick's to check. The session is
  // alive: this runs inside one of its writes.
  if (want) {
    if (auto host = host_.lock()) host->DeadlineStarted();
  }
}

void ServerSession::Writable() {
  if (queue_.Flush() == OutboundQueue::Flushed::kFailed) {
    WriteFailed();
    return;
  }
  // Fewer bytes wait (sequentially consistent, before the count is read):
  // a pause for them may end, and a close that waited for them may come.
  const long unanswered = inFlight_.load();
  CloseIfIdle(unanswered);
  ResumeIfDrained(unanswered);
}

void ServerSession::Sent(bool ok, std::size_t bytes) {
  if (queue_.Completed(ok, bytes) == OutboundQueue::Flushed::kFailed) {
    WriteFailed();
    return;
  }
  const long unanswered = inFlight_.load();
  CloseIfIdle(unanswered);
  ResumeIfDrained(unanswered);
}

void ServerSession::CloseIfIdle(long unanswered) {
  if ((unanswered & ~kPaused) == 0 && closeWhenIdle_.load() && queue_.Queued() == 0) Close();
}

bool ServerSession::Quiet() const {
  return Greeted() && !IsClosed() && (inFlight_.load() & ~kPaused) == 0 && queue_.Queued() == 0 &&
         frameSince_.load(std::memory_order_acquire) == 0 && !closeWhenIdle_.load();
}

bool ServerSession::IdleClient(std::uint64_t& lastActive) const {
  std::shared_ptr<Connection> end;
  std::shared_ptr<LaneGroup> lanes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end = end_;
    lanes = lanes_;
  }
  // The registered object's stub, or none if the client released it.
  if (!end || end->IsClosed() || end->StubCount() > 1) return false;
  if (lanes) return lanes->Quiet(lastActive);
  lastActive = LastActive();
  return Quiet();
}

bool ServerSession::WriteText(FrameKind kind, std::uint32_t callId, const std::string& text) {
  ByteStream body(text.size());
  body.Write(text.data(), static_cast<unsigned>(text.size()));
  const bool written = queue_.Write(kind, callId, body);
  if (written) bytesOut_.fetch_add(kFrameHeaderSize + text.size(), std::memory_order_relaxed);
  return written;
}

bool ServerSession::Greet(FrameReader::Whole& hello) {
  if (hello.header.kind == FrameKind::kJoin) return Join(hello);
  if (hello.header.kind != FrameKind::kHello) {
    LogPeer(std::string("a ") + ToText(hello.header.kind) + " frame where the hello belongs");
    return false;
  }
  std::vector<std::string> modules;
  std::optional<ProtocolFeatures> taken;
  if (!Frame::DecodeHello(*hello.body, modules, &taken)) {
    LogPeer("a malformed hello (" + std::to_string(hello.body->Size()) + " bytes)");
    return false;
  }
  auto host = host_.lock();
  if (!host) {
    WriteText(FrameKind::kRefused, hello.header.callId, "the service is not published");
    return false;
  }
  std::shared_ptr<Connection> end;
  std::string checksum;
  const ProtocolFeatures offered = host->Offered();
  lanesOffered_ = offered.Has(Feature::kLanes);
  try {
    modules_ = modules;
    end = host->OpenServerEnd(std::move(modules));
    end->SetPeer(Peer());
    checksum = host->Checksum();
  } catch (const std::exception& e) {
    WriteText(FrameKind::kRefused, hello.header.callId, e.what());
    return false;
  }
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsClosed()) {
      end_ = end;
      kept = true;
    }
  }
  if (!kept) {
    end->Close();
    return false;
  }
  greeted_.store(true, std::memory_order_release);
  // A peer that sent no block knows no block: its acknowledgement is the
  // checksum alone.
  ByteStream ack(checksum.size() + ProtocolFeatures::kMaxBlockBytes);
  Frame::EncodeHelloAck(ack, checksum, taken ? &offered : nullptr);
  return queue_.Write(FrameKind::kHelloAck, hello.header.callId, ack);
}

bool ServerSession::Join(FrameReader::Whole& join) {
  std::string key;
  std::vector<std::string> modules;
  if (!Frame::DecodeJoin(*join.body, key, modules)) {
    LogPeer("a malformed join (" + std::to_string(join.body->Size()) + " bytes)");
    return false;
  }
  auto host = host_.lock();
  if (!host) {
    WriteText(FrameKind::kRefused, join.header.callId, "the service is not published");
    return false;
  }
  const std::shared_ptr<LaneGroup> group = host->FindLanes(key);
  std::string refusal;
  if (!host->Offered().Has(Feature::kLanes)) {
    refusal = "the server does not offer lanes";
  } else if (!group) {
    refusal = "no connection to join under that key";
  } else if (!PeerTrust::SameProcess(Identity(), group->Peer())) {
    // The key alone is not enough: a lane comes from the connection's own
    // process, as the system names it.
    refusal = "a lane must come from the process of its connection";
  } else if (modules != group->Modules()) {
    refusal = "a lane must name the modules of its connection";
  } else if (!group->Add(shared_from_this())) {
    refusal = "the connection has " + std::to_string(LaneGroup::kMaxSessions) + " data connections already, or is closed";
  }
  if (!refusal.empty()) {
    LogPeer("a join refused: " + refusal);
    WriteText(FrameKind::kRefused, join.header.callId, refusal);
    return false;
  }
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsClosed()) {
      end_ = group->End();
      lanes_ = group;
      kept = true;
    }
  }
  if (!kept) {
    group->Close();
    return false;
  }
  // A group that closed meanwhile closes this session too.
  if (group->End()->IsClosed()) {
    group->Close();
    return false;
  }
  // Its requests wait and take turns with the other lanes' of its connection.
  client_ = group->Client();
  // A lane is lanes offered: a key on it is out of protocol, not refused.
  lanesOffered_ = true;
  greeted_.store(true, std::memory_order_release);
  return WriteText(FrameKind::kHelloAck, join.header.callId, host->Checksum());
}

bool ServerSession::OpenLanes(FrameReader::Whole& frame, std::string& problem) {
  if (!lanesOffered_) {
    // A frame this server knows but did not offer: the peer hears why, and
    // the connection goes on without lanes.
    if (!WriteText(FrameKind::kFailed, frame.header.callId, "lanes refused: the server does not offer lanes")) Close();
    return true;
  }
  if (lanesAsked_) {
    problem = "a second lane key";
    return false;
  }
  if (frame.body->Size() != kLaneKeyBytes) {
    problem = "a lane key of " + std::to_string(frame.body->Size()) + " bytes";
    return false;
  }
  lanesAsked_ = true;
  std::shared_ptr<Connection> end;
  bool joined = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end = end_;
    joined = lanes_ != nullptr;
  }
  if (joined) {
    problem = "a lane key on a lane";
    return false;
  }
  auto host = host_.lock();
  const std::string key(reinterpret_cast<const char*>(frame.body->Data()), kLaneKeyBytes);
  auto group = std::make_shared<LaneGroup>(key, Identity(), modules_, end, client_);
  bool added = end != nullptr && host != nullptr && group->Add(shared_from_this());
  if (added) {
    std::lock_guard<std::mutex> lock(mutex_);
    added = !IsClosed();
    if (added) lanes_ = group;
  }
  if (added && !host->AddLanes(group)) {
    std::lock_guard<std::mutex> lock(mutex_);
    lanes_.reset();
    added = false;
  }
  bool written = false;
  if (added) {
    ByteStream empty;
    written = queue_.Write(FrameKind::kReply, frame.header.callId, empty);
  } else {
    written = WriteText(FrameKind::kFailed, frame.header.callId,
                        "lanes refused: the key is taken or the connection is closing");
  }
  // A write that failed lost the data connection: the session goes (Take
  // then reports it closed).
  if (!written) Close();
  return true;
}

ServerSession::Taken ServerSession::Take(const std::uint8_t* data, std::size_t size,
                                         std::vector<FrameReader::Whole>& requests,
                                         const std::function<void()>& handOut) {
  if (IsClosed()) return Taken::kClosed;
  if (admissions_) lastActive_.store(admissions_->load(std::memory_order_relaxed), std::memory_order_relaxed);
  std::unique_lock<std::mutex> reading(readMutex_);
  bytesIn_.store(bytesIn_.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
  lastActivityMs_.store(CoarseClock::NowMs(), std::memory_order_relaxed);
  const std::size_t before = requests.size();
  parsed_.clear();
  const ReadStatus status = reader_.Take(data, size, parsed_);
  // A frame completed in this read: one still unfinished after it began here.
  const bool completed = !parsed_.empty();
  long units = 0;
  std::string problem;
  for (auto& frame : parsed_) {
    if (!problem.empty()) break;
    if (!Greeted()) {
      if (!Greet(frame)) {
        Close();
        return Taken::kClosed;
      }
      continue;
    }
    if (frame.header.kind == FrameKind::kLaneKey) {
      if (!OpenLanes(frame, problem)) break;
      continue;
    }
    if (frame.header.kind == FrameKind::kLiveView) {
      // A failed write lost the data connection: Take reports it closed.
      if (!AnswerLiveView(frame)) Close();
      continue;
    }
    if (frame.header.kind != FrameKind::kRequest) {
      problem = std::string("a ") + ToText(frame.header.kind) + " frame where a request belongs";
      break;
    }
    units += Units(frame.header);
    requests.push_back(std::move(frame));
  }
  if (requests.size() != before) {
    callsTaken_.store(callsTaken_.load(std::memory_order_relaxed) + (requests.size() - before),
                      std::memory_order_relaxed);
  }
  const bool full = units != 0 && (inFlight_.fetch_add(units) & ~kPaused) + units >= kMaxUnanswered;
  if (problem.empty() && status != ReadStatus::kOk) {
    problem = FrameProblem(status, reader_.BadHeader(), maxFrameBytes_) + (Greeted() ? "" : " where the hello belongs");
  }
  parsed_.clear();
  if (!problem.empty()) {
    reading.unlock();
    // What came before the bad frame is answered first: these requests in
    // order, and those of earlier reads before the data connection closes.
    for (auto& request : requests) Serve(std::move(request));
    requests.clear();
    LogPeer(problem);
    CloseAfterCalls();
    return Taken::kClosed;
  }

  const std::size_t pending = reader_.PendingBytes();
  if (pending > mostPending_) mostPending_ = pending;
  if (reader_.InFrame()) {
    // A frame begun in this read (or the next after one completed here)
    // starts its bound now; one still in progress keeps its start.
    if (frameSince_.load(std::memory_order_relaxed) == 0 || completed) {
      frameSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
  } else {
    frameSince_.store(0, std::memory_order_release);
  }
  if (pending != reported_) {
    reported_ = pending;
    if (auto host = host_.lock()) host->PendingChanged(*this, pending);
  }
  reading.unlock();
  if (IsClosed()) return Taken::kClosed;
  if (!full && queue_.Queued() <= OutboundQueue::kMaxQueuedBytes) return Taken::kReadOn;
  if (handOut) handOut();
  if (!PauseIfAhead()) return IsClosed() ? Taken::kClosed : Taken::kReadOn;
  // A close that came meanwhile may have missed the pause (Finish hands on
  // the pause it finds, through the hook): the reader takes it back then,
  // unless the close or an answer took it first and hands the reading on.
  if (IsClosed() && (inFlight_.fetch_and(~kPaused) & kPaused) != 0) return Taken::kClosed;
  return Taken::kPaused;
}

void ServerSession::End() {
  if (IsClosed()) return;
  FrameHeader cut{};
  {
    std::lock_guard<std::mutex> reading(readMutex_);
    if (reader_.InFrame()) cut = reader_.Current();
  }
  if (cut.length != 0) {
    LogPeer("a " + std::string(ToText(cut.kind)) + " frame cut short (length " + std::to_string(cut.length) +
            ", the data connection ended inside its body)");
  }
  CloseAfterCalls();
}

void ServerSession::CloseAfterCalls() {
  closeWhenIdle_.store(true);
  // Their replies go first too: the last of them to leave (Writable)
  // closes if this finds them still waiting.
  CloseIfIdle(inFlight_.load());
}

bool ServerSession::PauseIfAhead() {
  // The frame in progress is the reader's, like the rest of the reading
  // state, so its deadline is stopped before the reading is given up.
  const Clock::rep frameSince = frameSince_.exchange(0, std::memory_order_acq_rel);
  long seen = inFlight_.load();
  for (;;) {
    const bool ahead = seen >= kMaxUnanswered;
    const std::size_t queued = queue_.Queued();
    if (!ahead && queued <= OutboundQueue::kMaxQueuedBytes) break;
    // Read by whoever takes this pause away, which it precedes.
    pausedForReplies_.store(queued > OutboundQueue::kMaxQueuedBytes);
    if (!inFlight_.compare_exchange_weak(seen, seen | kPaused)) continue;
    if (ahead && !pauseLogged_.exchange(true)) {
      kovo::qel::ScopedEntryBudget budget(peerEntries_);
      internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogReadAhead,
                         "connection from " + Peer() + ": " + std::to_string(seen) +
                             " of its requests wait for their answers, past the " + std::to_string(kMaxUnanswered) +
                             " read ahead of them; reading it again once " + std::to_string(kResumeAt) +
                             " or fewer wait",
                         4);
    }
    if (queued > OutboundQueue::kMaxQueuedBytes && !queuePauseLogged_.exchange(true)) {
      kovo::qel::ScopedEntryBudget budget(peerEntries_);
      internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogRepliesWait,
                         "connection from " + Peer() + ": " + std::to_string(queued) +
                             " bytes of its replies wait for it to take them, past the " +
                             std::to_string(OutboundQueue::kMaxQueuedBytes) + " held for it; reading it again once " +
                             std::to_string(OutboundQueue::kResumeQueuedBytes) + " or fewer wait",
                         4);
    }
    // The replies may have drained between the look above and the pause,
    // finding no pause to take away: the pause is taken back here then
    // (else a Writable or an answer after it takes it, and hands on the
    // reading).
    long now = inFlight_.load();
    while ((now & kPaused) != 0 && Resumable(now & ~kPaused)) {
      if (inFlight_.compare_exchange_weak(now, now & ~kPaused)) {
        frameSince_.store(frameSince, std::memory_order_release);
        return false;
      }
    }
    return true;
  }
  frameSince_.store(frameSince, std::memory_order_release);
  return false;
}

void ServerSession::ResumeIfDrained(long unanswered) {
  while ((unanswered & kPaused) != 0 && Resumable(unanswered & ~kPaused)) {
    if (!inFlight_.compare_exchange_weak(unanswered, unanswered & ~kPaused)) continue;
    // The reading is this thread's now, until the hook hands it on.
    bool inFrame = false;
    {
      std::lock_guard<std::mutex> reading(readMutex_);
      if (reader_.InFrame()) {
        frameSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        inFrame = true;
      }
    }
    if (inFrame) {
      if (auto host = host_.lock()) host->DeadlineStarted();
    }
    if (resume_) resume_();
    return;
  }
}

void ServerSession::Serve(FrameReader::Whole request) {
  std::shared_ptr<Connection> end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end = end_;
  }
  struct Finished {
    ServerSession& session;
    const long units;
    ~Finished() {
      const long left = session.inFlight_.fetch_sub(units) - units;
      if (left == 0) {
        if (session.closeWhenIdle_.load()) session.CloseIfIdle(left);
      } else if (left >= kPaused) {
        if (left == kPaused && session.closeWhenIdle_.load()) session.CloseIfIdle(left);
        session.ResumeIfDrained(left);
      }
    }
  } finished{*this, Units(request.header)};
  if (!end) return;
  DispatchOutcome outcome;
  {
    // What the peer's request makes the stubs and the implementation log
    // (an unsupported method, a negative count) is the peer's doing too.
    kovo::qel::ScopedEntryBudget budget(peerEntries_);
    outcome = end->Dispatch(request.body);
  }
  request.body.reset();
  bool written = false;
  std::size_t bodyBytes = 0;
  switch (outcome.kind) {
    case DispatchOutcome::Kind::kReply:
      bodyBytes = outcome.reply->Size();
      written = queue_.Write(FrameKind::kReply, request.header.callId, outcome.reply);
      break;
    case DispatchOutcome::Kind::kNotHandled: {
      ByteStream empty;
      written = queue_.Write(FrameKind::kNotHandled, request.header.callId, empty);
      break;
    }
    case DispatchOutcome::Kind::kFailed: {
      ByteStream body(outcome.error.size());
      body.Write(outcome.error.data(), static_cast<unsigned>(outcome.error.size()));
      bodyBytes = body.Size();
      written = queue_.Write(FrameKind::kFailed, request.header.callId, body);
      break;
    }
    case DispatchOutcome::Kind::kClosed:
      break;
  }
  if (written) {
    callsServed_.fetch_add(1, std::memory_order_relaxed);
    bytesOut_.fetch_add(kFrameHeaderSize + bodyBytes, std::memory_order_relaxed);
  }
  // The reply (a user object's stream) goes with no lock held.
  outcome.reply.reset();
  if (!written) {
    WriteFailed();
  } else if (end->IsClosed()) {
    // The end was closed by a call (one past the stub limit, say) that may
    // still be running on another worker: it is answered before the data connection
    // goes, so its caller learns why instead of seeing a lost connection.
    CloseAfterCalls();
  }
}

void ServerSession::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  Finish();
}

void ServerSession::Finish() {
  // The peer learns it at once. On POSIX the descriptor stays open (a reader
  // still busy with it never meets a reused number) until the session goes.
  dataConnection_->Shutdown();
  std::shared_ptr<Connection> end;
  std::shared_ptr<LaneGroup> lanes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end = std::move(end_);
    lanes = std::move(lanes_);
  }
  if (end) {
    // Drops the stubs (breaking their cycle with the end): user code.
    try {
      end->Close();
    } catch (const std::exception& e) {
      internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                         std::string("closing a server end failed: ") + e.what());
    }
    end.reset();
  }
  if (const int leftOut = peerEntries_.LeftOut(); leftOut > 0) {
    // Outside any budget: this line is written even when the close runs
    // inside another peer's call, whose budget may be spent.
    PeerEntryLimiter::Log(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogBadFrame,
                          "connection from " + Peer() + " closed; " + std::to_string(leftOut) +
                              " more entries about its input were left out");
  }
  if (Settings::Get().logConnections) LogClosed();
  auto host = host_.lock();
  if (lanes) {
    // The other data connections of this client connection go with it.
    lanes->Close();
    if (host) host->LanesClosed(*lanes);
  }
  if (host) host->SessionClosed(*this);
  // A paused session's reading goes back to its loop (an RMW even when
  // there is no pause, so that a Take pausing at the same time sees this
  // close, or this close its pause): the loop reads the end of the data
  // connection and lets it go, as it does for any session that closes; no
  // answer may be left to end the pause (a stopping loop drops the requests
  // still queued).
  if ((inFlight_.fetch_and(~kPaused) & kPaused) != 0 && resume_) resume_();
}

}  // namespace brix::corekit::wirex
