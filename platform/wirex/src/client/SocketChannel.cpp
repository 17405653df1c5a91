#include "client/SocketChannel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/LittleEndian.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "core/DeadlineNote.h"

namespace brix::corekit::wirex {
namespace {

std::string Text(const ByteStream& body) { return std::string(reinterpret_cast<const char*>(body.Data()), body.Size()); }

bool IsAnswer(FrameKind kind) {
  return kind == FrameKind::kReply || kind == FrameKind::kNotHandled || kind == FrameKind::kFailed;
}

std::uint32_t LengthAt(const std::uint8_t* at) { return ReadLittleEndianUint32(at); }

}  // namespace

std::unique_ptr<SocketChannel> SocketChannel::Open(std::shared_ptr<LocalDataConnection> dataConnection,
                                                   const std::vector<std::string>& modules, Limits limits,
                                                   const std::string& what, std::optional<ConnectBound> bound) {
  auto channel = std::make_unique<SocketChannel>(std::move(dataConnection), limits, std::string());
  ByteStream hello;
  if (modules.size() < kMaxHelloModules) {
    Frame::EncodeHello(hello, modules, ProtocolFeatures::Ours());
  } else {
    // No room for the block: the first protocol, which every server reads.
    Frame::EncodeHello(hello, modules);
  }
  channel->Hello(FrameKind::kHello, hello, what, bound);
  return channel;
}

std::unique_ptr<SocketChannel> SocketChannel::OpenLane(std::shared_ptr<LocalDataConnection> dataConnection,
                                                       const std::string& key, const std::vector<std::string>& modules,
                                                       Limits limits, const std::string& what,
                                                       const ConnectBound& bound) {
  auto channel = std::make_unique<SocketChannel>(std::move(dataConnection), limits, std::string());
  ByteStream join;
  Frame::EncodeJoin(join, key, modules);
  channel->Hello(FrameKind::kJoin, join, what, bound);
  // A lane is opened after the connection's first reply: its calls wait
  // as any later call does.
  channel->connecting_ = false;
  return channel;
}

void SocketChannel::Hello(FrameKind kind, ByteStream& hello, const std::string& what,
                          const std::optional<ConnectBound>& bound) {
  const auto fail = [&](const std::string& why) {
    dataConnection_->Shutdown();
    throw ConnectError(what + ": " + why);
  };
  // A server that refuses this peer may write its reason and close before
  // it reads the hello; the write then fails, but the reason is there to be
  // read. A write that gave up at the deadline leaves nothing to wait for.
  const bool sent = Frame::Write(*dataConnection_, kind, 0, hello);
  FrameHeader header{};
  std::shared_ptr<ByteStream> answer;
  ReadStatus status = ReadStatus::kClosed;
  if (sent || !dataConnection_->TimedOut()) {
    bool late = false;
    try {
      status = NextFrame(header, answer, bound ? &bound->deadline : nullptr, late);
    } catch (const std::exception& e) {
      fail(std::string("reading the answer to the hello failed: ") + e.what());
    }
  }
  if (status == ReadStatus::kOk && header.kind == FrameKind::kRefused) {
    fail("the server refused the connection: " + Text(*answer));
  }
  if (!sent) fail("the server closed the connection before the hello");
  if (status != ReadStatus::kOk) fail(std::string("no answer to the hello (") + ToText(status) + ")");
  if (header.kind != FrameKind::kHelloAck) {
    fail(std::string("the server answered the hello with a ") + ToText(header.kind) + " frame");
  }
  std::optional<ProtocolFeatures> offered;
  if (!Frame::DecodeHelloAck(*answer, checksum_, offered)) {
    fail("the server's answer to the hello has a malformed features block (" + std::to_string(answer->Size()) +
         " bytes)");
  }
  if (offered) offered_ = *offered;
  if (bound) {
    connecting_ = true;
    connectBound_ = *bound;
    what_ = what;
  }
}

SocketChannel::SocketChannel(std::shared_ptr<LocalDataConnection> dataConnection, Limits limits, std::string checksum)
    : dataConnection_(std::move(dataConnection)),
      limits_(limits),
      checksum_(std::move(checksum)),
      inbox_(new std::uint8_t[kInboxBytes]) {
  if (!dataConnection_) throw std::invalid_argument("SocketChannel: no data connection");
  // A server that stops reading, or reads a little now and then, must not
  // hold a writer past the call bound (and 1 ms per KiB of the request).
  if (limits_.callTimeoutMs > 0) {
    dataConnection_->BoundWrites(limits_.callTimeoutMs);
    dataConnection_->ExpectReadDeadlines(limits_.callTimeoutMs);
  }
}

SocketChannel::~SocketChannel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    relayStop_ = true;
  }
  relayWake_.notify_one();
  // Ends a read the relay may be blocked in.
  dataConnection_->Shutdown();
  if (relay_.joinable()) relay_.join();
}

void SocketChannel::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    LoseLocked();
  }
  dataConnection_->Shutdown();
}

void SocketChannel::LoseLocked() {
  lost_ = true;
  // Waiters live on their callers' stacks; each leaves waiters_ under the
  // lock before it returns, so every one signalled here is still there.
  for (Waiter* waiter : waiters_) waiter->baton.Notify();
}

Baton::Woken SocketChannel::Await(Waiter& waiter, bool bounded) {
  const Baton::Woken woken = waiter.baton.Wait(bounded && waiter.bounded ? &waiter.deadline : nullptr);
  if (woken == Baton::Woken::kFinished) waiter.done = true;
  return woken;
}

SocketChannel::Waiter* SocketChannel::FindLocked(std::uint32_t callId) const {
  for (Waiter* waiter : waiters_) {
    if (waiter->callId == callId) return waiter;
  }
  return nullptr;
}

std::shared_ptr<ByteStream> SocketChannel::Call(const std::shared_ptr<ByteStream>& request) {
  return Exchange(FrameKind::kRequest, request);
}

std::shared_ptr<ByteStream> SocketChannel::Exchange(FrameKind kind, const std::shared_ptr<ByteStream>& request) {
  Waiter self;
  std::uint32_t callId = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_) return nullptr;
    if (waiters_.size() >= limits_.maxCallsInFlight) {
      throw RemoteCallError("remote call refused: " + std::to_string(limits_.maxCallsInFlight) +
                            " calls already wait on this connection (WIREX_MAX_CALLS)");
    }
    do {
      callId = nextCallId_++;
    } while (callId == 0 || FindLocked(callId) != nullptr);
    self.callId = callId;
    self.connecting = connecting_;
    if (self.connecting) {
      self.bounded = true;
      self.deadline = connectBound_.deadline;
    }
    waiters_.push_back(&self);
  }

  const bool written = writer_.Write(kind, callId, *request);
  // The call's bound runs from here: a request that waited for the write
  // lock or for room in the socket has not yet reached the server.
  if (!self.connecting && limits_.callTimeoutMs > 0) {
    self.bounded = true;
    self.deadline = Clock::now() + std::chrono::milliseconds(limits_.callTimeoutMs);
  }

  std::unique_lock<std::mutex> lock(mutex_);
  if (!written) {
    // The write bound ran out: the server did not take the request in time.
    if (!lost_ && dataConnection_->TimedOut()) self.timedOut = true;
    LoseLocked();
  }
  bool done = false;
  for (;;) {
    if (self.done) {
      // Its own reader took the reply.
      done = true;
      break;
    }
    if (self.claimed) {
      // A reader has the reply and is handing it over.
      lock.unlock();
      while (Await(self, false) != Baton::Woken::kFinished) {
      }
      done = true;
      break;
    }
    if (lost_) break;
    if (!reading_) {
      ReadAsLeader(self, lock);
      continue;
    }
    lock.unlock();
    const Baton::Woken woken = Await(self, true);
    if (woken == Baton::Woken::kFinished) {
      done = true;
      break;
    }
    lock.lock();
    if (woken == Baton::Woken::kLate && !self.claimed && !self.done && !lost_) {
      self.timedOut = true;
      LoseLocked();
    }
  }
  if (!done) {
    const auto entry = std::find(waiters_.begin(), waiters_.end(), &self);
    if (entry != waiters_.end()) {
      *entry = waiters_.back();
      waiters_.pop_back();
    }
    const bool report = self.timedOut && !timeoutReported_;
    if (report) timeoutReported_ = true;
    lock.unlock();
    dataConnection_->Shutdown();
    return self.timedOut ? TimedOut(self, *request, report) : nullptr;
  }
  if (lock.owns_lock()) lock.unlock();

  switch (self.kind) {
    case FrameKind::kReply:
      return std::move(self.body);
    case FrameKind::kNotHandled:
      throw RemoteCallError("remote call not handled: the object did not handle the call");
    default:
      throw RemoteCallError("remote call failed: " + Text(*self.body));
  }
}

std::shared_ptr<ByteStream> SocketChannel::TimedOut(const Waiter& self, const ByteStream& request, bool report) {
  if (self.connecting) {
    throw ConnectError(what_ + ": the server answered the hello but not the first call within " +
                       std::to_string(connectBound_.timeoutMs) + " ms (" + connectBound_.source + ")");
  }
  // The server is stuck: what it does with this call, and so the counts of
  // the objects on this connection, can no longer be known. The connection
  // is given up, as if the server had gone, and said so once.
  if (report) {
    internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::SocketChannel::Call", internal::kLogCallTimeout,
                       "call " + std::to_string(self.callId) + " had no reply within " +
                           std::to_string(limits_.callTimeoutMs) + " ms (WIREX_CALL_TIMEOUT_MS) from the server (" +
                           dataConnection_->PeerDescription() + "); closing the connection");
  }
  // For this call alone: the others that the close ends were lost.
  DeadlineNote::Note(request, CallDeadline{limits_.callTimeoutMs, CallDeadline::Source::kCallTimeoutSetting});
  return nullptr;
}

bool SocketChannel::TakeBuffered(FrameHeader& header, std::shared_ptr<ByteStream>& body, ReadStatus& status) {
  const std::uint8_t* at = inbox_.get() + inBegin_;
  std::size_t consumed = 0;
  status = Frame::Parse(at, inEnd_ - inBegin_, limits_.maxFrameBytes, header, consumed);
  if (status != ReadStatus::kOk) return false;
  body = std::make_shared<ByteStream>();
  const std::size_t bodySize = consumed - kFrameHeaderSize;
  std::uint8_t* into = body->Resize(bodySize);
  if (bodySize != 0) std::memcpy(into, at + kFrameHeaderSize, bodySize);
  inBegin_ += consumed;
  if (inBegin_ == inEnd_) inBegin_ = inEnd_ = 0;
  return true;
}

ReadStatus SocketChannel::NextFrame(FrameHeader& header, std::shared_ptr<ByteStream>& body,
                                    const Clock::time_point* deadline, bool& late) {
  late = false;
  for (;;) {
    ReadStatus status = ReadStatus::kClosed;
    if (TakeBuffered(header, body, status)) return ReadStatus::kOk;
    // Too large or malformed: nothing is allocated, and the data connection is given up.
    if (status != ReadStatus::kClosed) return status;
    const std::uint8_t* at = inbox_.get() + inBegin_;
    const std::size_t buffered = inEnd_ - inBegin_;
    if (buffered >= kFrameHeaderSize) {
      // A whole header, already checked: the body is within the limit.
      const std::size_t bodySize = LengthAt(at) - kFrameLengthOverhead;
      if (kFrameHeaderSize + bodySize > kInboxBytes) {
        body = std::make_shared<ByteStream>();
        std::uint8_t* into = body->Resize(bodySize);
        std::size_t done = buffered - kFrameHeaderSize;
        std::memcpy(into, at + kFrameHeaderSize, done);
        inBegin_ = inEnd_ = 0;
        while (done < bodySize) {
          std::size_t read = 0;
          const LocalDataConnection::ReadOutcome outcome =
              dataConnection_->ReadSome(into + done, bodySize - done, read, deadline);
          if (outcome != LocalDataConnection::ReadOutcome::kRead) {
            late = outcome == LocalDataConnection::ReadOutcome::kTimedOut;
            return ReadStatus::kClosed;
          }
          done += read;
        }
        return ReadStatus::kOk;
      }
    }
    // What there is of the next frame moves to the front, to make room.
    if (inBegin_ != 0) {
      std::memmove(inbox_.get(), at, buffered);
      inBegin_ = 0;
      inEnd_ = buffered;
    }
    std::size_t read = 0;
    const LocalDataConnection::ReadOutcome outcome =
        dataConnection_->ReadSome(inbox_.get() + inEnd_, kInboxBytes - inEnd_, read, deadline);
    if (outcome != LocalDataConnection::ReadOutcome::kRead) {
      late = outcome == LocalDataConnection::ReadOutcome::kTimedOut;
      return ReadStatus::kClosed;
    }
    inEnd_ += read;
  }
}

void SocketChannel::ReadAsLeader(Waiter& self, std::unique_lock<std::mutex>& lock) {
  reading_ = true;
  const Clock::time_point* deadline = self.bounded ? &self.deadline : nullptr;
  while (!self.done && !lost_ && ReadOnce(&self, deadline, lock)) {
  }
  reading_ = false;
  if (!lost_ && !waiters_.empty()) PassReading();
}

void SocketChannel::PassReading() {
  // Several callers keep waiting for replies: the relay reads for them from
  // now on, with no turns to hand over, until none waits. One caller left
  // takes the reading over itself (its reply is the next it needs), or the
  // caller that comes next does, whichever is first.
  if (waiters_.size() >= 2 && !relayStop_) {
    try {
      if (!relay_.joinable()) relay_ = std::thread([this] { Relay(); });
      relayWanted_ = true;
      reading_ = true;
      relayWake_.notify_one();
      return;
    } catch (const std::exception&) {
      // No thread to be had: a waiting caller takes the reading over.
    }
  }
  waiters_.front()->baton.Notify();
}

void SocketChannel::Relay() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    relayWake_.wait(lock, [this] { return relayWanted_ || relayStop_; });
    if (relayStop_) break;
    while (!lost_ && !waiters_.empty() && ReadOnce(nullptr, nullptr, lock)) {
    }
    relayWanted_ = false;
    reading_ = false;
    // None waits (or the data connection is lost): the next caller reads for itself.
  }
  if (relayWanted_) {
    relayWanted_ = false;
    reading_ = false;
    if (!lost_ && !waiters_.empty()) waiters_.front()->baton.Notify();
  }
}

bool SocketChannel::ReadOnce(Waiter* self, const Clock::time_point* deadline, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  // Every whole reply of one read; what follows a frame out of protocol is
  // not looked at.
  replies_.clear();
  ReadStatus status = ReadStatus::kClosed;
  bool late = false;
  std::string problem;
  try {
    Reply reply;
    status = NextFrame(reply.header, reply.body, deadline, late);
    while (status == ReadStatus::kOk) {
      if (!IsAnswer(reply.header.kind)) {
        problem = std::string("the server sent a ") + ToText(reply.header.kind) + " frame where a reply belongs";
        break;
      }
      replies_.push_back(std::move(reply));
      if (!TakeBuffered(reply.header, reply.body, status)) {
        // No whole frame left: this read is done with.
        if (status == ReadStatus::kClosed) status = ReadStatus::kOk;
        break;
      }
    }
    if (problem.empty() && (status == ReadStatus::kTooLarge || status == ReadStatus::kMalformed)) {
      problem = std::string("the server sent a ") + ToText(status) + " frame (length " +
                std::to_string(reply.header.length) + ", limit " + std::to_string(limits_.maxFrameBytes) + ")";
    }
  } catch (const std::exception& e) {
    problem = std::string("reading a reply failed: ") + e.what();
  }
  if (!problem.empty()) {
    // Not a plain loss of the peer: the data connection is out of step, so it is
    // given up after one entry (once the replies before it are handed out).
    internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::SocketChannel::Call", internal::kLogBadFrame,
                       problem + "; closing the connection");
    status = ReadStatus::kClosed;
  }

  lock.lock();
  std::uint32_t unknown = 0;
  bool stray = false;
  claimed_.clear();
  for (const Reply& reply : replies_) {
    Waiter* const found = FindLocked(reply.header.callId);
    if (found == nullptr) {
      unknown = reply.header.callId;
      stray = true;
      break;
    }
    // Out of waiters_: nothing but this reader touches it until its reply
    // is handed over.
    *std::find(waiters_.begin(), waiters_.end(), found) = waiters_.back();
    waiters_.pop_back();
    found->claimed = true;
    claimed_.push_back(found);
  }
  // The server answers: Connect's bound is over for every later call.
  if (!claimed_.empty()) connecting_ = false;
  lock.unlock();

  for (std::size_t i = 0; i < claimed_.size(); ++i) {
    Waiter& waiter = *claimed_[i];
    waiter.kind = replies_[i].header.kind;
    waiter.body = std::move(replies_[i].body);
    if (&waiter == self) {
      self->done = true;
    } else {
      // Its last touch of the waiter: the caller may return at once.
      waiter.baton.Finish();
    }
  }
  claimed_.clear();
  replies_.clear();
  if (stray) {
    internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::SocketChannel::Call", internal::kLogProtocol,
                       "the server answered call " + std::to_string(unknown) +
                           ", which no one waits for; closing the connection");
  }
  lock.lock();
  if (stray || status != ReadStatus::kOk) {
    if (self != nullptr && !stray && late && !lost_) self->timedOut = true;
    LoseLocked();
    return false;
  }
  return true;
}

}  // namespace brix::corekit::wirex
