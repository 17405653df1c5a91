#include "client/SocketChannel.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/LittleEndian.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ReplyCarriesReferences.h"
#include "brix/corekit/wirex/ScopedCallDeadline.h"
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
  channel->what_ = what;
  if (bound) {
    channel->connecting_ = true;
    channel->connectBound_ = *bound;
  }
  // Written with the first call's request, in one write, and answered
  // ahead of its reply.
  std::size_t size = 0;
  const std::uint8_t* frame = Frame::Seal(FrameKind::kHello, 0, hello, size);
  channel->helloFrame_.assign(frame, frame + size);
  channel->helloPending_ = true;
  return channel;
}

std::unique_ptr<SocketChannel> SocketChannel::OpenLane(std::shared_ptr<LocalDataConnection> dataConnection,
                                                       const std::string& key, const std::vector<std::string>& modules,
                                                       Limits limits, const std::string& what,
                                                       const ConnectBound& bound) {
  auto channel = std::make_unique<SocketChannel>(std::move(dataConnection), limits, std::string());
  ByteStream join;
  Frame::EncodeJoin(join, key, modules);
  channel->what_ = what;
  channel->connectBound_ = bound;
  // A lane joins before its first call, which then waits as any later call
  // of the connection does.
  channel->ReadHelloAnswer(Frame::Write(*channel->dataConnection_, FrameKind::kJoin, 0, join), &bound.deadline);
  return channel;
}

void SocketChannel::ReadHelloAnswer(bool sent, const Clock::time_point* deadline) {
  const auto fail = [&](const std::string& why) {
    Lose();
    throw ConnectError(what_ + ": " + why);
  };
  // A server that refuses this peer may write its reason and close before
  // it reads the hello; the write then fails, but the reason is there to be
  // read. A write that gave up at the deadline leaves nothing to wait for.
  FrameHeader header{};
  std::shared_ptr<ByteStream> answer;
  ReadStatus status = ReadStatus::kClosed;
  bool late = false;
  if (sent || !dataConnection_->TimedOut()) {
    bool torn = false;
    try {
      status = NextFrame(header, answer, deadline, late, torn);
    } catch (const std::exception& e) {
      fail(std::string("reading the answer to the hello failed: ") + e.what());
    }
  } else {
    late = true;
  }
  if (status == ReadStatus::kOk && header.kind == FrameKind::kRefused) {
    fail("the server refused the connection: " + Text(*answer));
  }
  if (late) {
    // Worded as a connect that had no answer at all: the bound and what set it.
    std::string text = "the server did not answer within " + std::to_string(connectBound_.timeoutMs) + " ms";
    if (std::strcmp(connectBound_.source, ConnectBound{}.source) != 0) text += std::string(" (") + connectBound_.source + ")";
    fail(text);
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
  helloPending_ = false;
}

bool SocketChannel::HelloAnswered() {
  std::lock_guard<std::mutex> turn(turn_);
  return !helloPending_;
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

SocketChannel::~SocketChannel() { dataConnection_->Shutdown(); }

void SocketChannel::Close() { Lose(); }

void SocketChannel::Lose() {
  lost_.store(true, std::memory_order_release);
  // Ends a read or write the caller at work is blocked in.
  dataConnection_->Shutdown();
}

std::size_t SocketChannel::GivenUp() {
  std::lock_guard<std::mutex> turn(turn_);
  return givenUp_.size();
}

std::shared_ptr<ByteStream> SocketChannel::Call(const std::shared_ptr<ByteStream>& request) {
  return Exchange(FrameKind::kRequest, request);
}

std::shared_ptr<ByteStream> SocketChannel::CallWithKey(const std::shared_ptr<ByteStream>& request,
                                                       const std::string& key,
                                                       const std::function<void(bool)>& ready) {
  return Exchange(FrameKind::kRequest, request, &key, &ready);
}

std::shared_ptr<ByteStream> SocketChannel::Exchange(FrameKind kind, const std::shared_ptr<ByteStream>& request,
                                                    const std::string* key, const std::function<void(bool)>* ready) {
  std::lock_guard<std::mutex> turn(turn_);
  // Whoever waits for the key's answer hears it once, on every way out of
  // this call (under the turn, before it is given back).
  struct KeyAnswer {
    const std::function<void(bool)>* ready = nullptr;
    std::uint32_t id = 0;
    void Tell(bool lanes) {
      if (ready == nullptr) return;
      const std::function<void(bool)>* told = ready;
      ready = nullptr;
      (*told)(lanes);
    }
    ~KeyAnswer() { Tell(false); }
  } keyAnswer;
  if (lost_.load(std::memory_order_acquire)) return nullptr;
  const bool hello = helloPending_;
  if (key != nullptr && !hello) {
    keyAnswer.ready = ready;
    // Not offered: no key, and no lanes.
    if (!offered_.Has(Feature::kLanes)) keyAnswer.Tell(false);
  }
  // Read once per call: a thread with no scope and a connection with no
  // call timeout read no clock. Until the hello is answered, Connect's bound
  // alone holds (it took the thread's scope in already).
  const ScopedCallDeadline* const scope = hello ? nullptr : ScopedCallDeadline::Current();
  const bool connecting = connecting_;
  if (scope != nullptr && Clock::now() >= scope->Deadline()) {
    // Nothing written: the server never hears of the call.
    return Late(Bound::kScope, scope, 0, false, false, *request);
  }
  const auto nextId = [this] {
    std::uint32_t id = 0;
    do {
      id = nextCallId_++;
    } while (id == 0 || std::find(givenUp_.begin(), givenUp_.end(), id) != givenUp_.end());
    return id;
  };
  // The key's id comes first, as the key does on the wire.
  if (keyAnswer.ready != nullptr) keyAnswer.id = nextId();
  const std::uint32_t callId = nextId();

  // The write waits for room in the socket until the scope's deadline at
  // most (Connect's with the hello), and within the data connection's own
  // write bound, the call timeout's; the channel is this caller's alone
  // meanwhile.
  if (scope != nullptr) dataConnection_->SetDeadline(scope->Deadline());
  if (hello && connecting) dataConnection_->SetDeadline(connectBound_.deadline);
  // The frames that leave ahead of the request, in the same write: the
  // hello, then the lane key. A server reads them in that order, so the key
  // is taken before the request is served and lanes may join as soon as its
  // answer is read.
  std::vector<std::uint8_t> lead;
  if (hello) lead.swap(helloFrame_);
  if (keyAnswer.ready != nullptr) {
    ByteStream body;
    body.Write(key->data(), static_cast<unsigned>(key->size()));
    std::size_t size = 0;
    const std::uint8_t* frame = Frame::Seal(FrameKind::kLaneKey, keyAnswer.id, body, size);
    lead.insert(lead.end(), frame, frame + size);
  }
  bool written = false;
  if (lead.empty()) {
    written = Frame::Write(*dataConnection_, kind, callId, *request);
  } else {
    // Copied behind them once per connection or twice (its first calls).
    std::size_t size = 0;
    const std::uint8_t* frame = Frame::Seal(kind, callId, *request, size);
    if (frame != nullptr) {
      lead.insert(lead.end(), frame, frame + size);
      written = dataConnection_->WriteAll(lead.data(), lead.size());
    }
  }
  if (scope != nullptr || (hello && connecting)) dataConnection_->ClearDeadline();
  if (hello) {
    // The answer to the hello comes first, whatever became of the request:
    // a refusal (the server may close before it reads the hello) raises
    // ConnectError with the server's reason, as anything but an
    // acknowledgement does.
    ReadHelloAnswer(written, connecting ? &connectBound_.deadline : nullptr);
  }
  if (!written) {
    if (scope != nullptr && Clock::now() >= scope->Deadline()) {
      // Some of the frame may be out: the stream is out of step.
      return Late(Bound::kScope, scope, callId, true, true, *request);
    }
    // TimedOut() stays true once a read gave up at a scope: after that a
    // failed write is taken for a lost peer.
    if (dataConnection_->TimedOut() && !scopeTimedOut_ && !lost_.load(std::memory_order_acquire)) {
      return Late(connecting ? Bound::kConnect : Bound::kCallTimeout, scope, callId, true, true, *request);
    }
    Lose();
    return nullptr;
  }

  // The call's bounds: Connect's until the first reply, else the call
  // timeout from the moment the request is out; the scope's when earlier.
  Bound bound = Bound::kNone;
  Clock::time_point deadline{};
  if (connecting) {
    bound = Bound::kConnect;
    deadline = connectBound_.deadline;
  } else if (limits_.callTimeoutMs > 0) {
    bound = Bound::kCallTimeout;
    deadline = Clock::now() + std::chrono::milliseconds(limits_.callTimeoutMs);
  }
  if (scope != nullptr && (bound == Bound::kNone || scope->Deadline() < deadline)) {
    bound = Bound::kScope;
    deadline = scope->Deadline();
  }

  FrameHeader header{};
  std::shared_ptr<ByteStream> body;
  for (;;) {
    ReadStatus status = ReadStatus::kClosed;
    bool late = false;
    bool torn = false;
    std::string problem;
    try {
      status = NextFrame(header, body, bound == Bound::kNone ? nullptr : &deadline, late, torn);
      if (status == ReadStatus::kTooLarge || status == ReadStatus::kMalformed) {
        problem = std::string("the server sent a ") + ToText(status) + " frame (length " +
                  std::to_string(header.length) + ", limit " + std::to_string(limits_.maxFrameBytes) + ")";
      } else if (status == ReadStatus::kOk && !IsAnswer(header.kind)) {
        problem = std::string("the server sent a ") + ToText(header.kind) + " frame where a reply belongs";
      }
    } catch (const std::exception& e) {
      problem = std::string("reading a reply failed: ") + e.what();
    }
    if (!problem.empty()) {
      // Not a plain loss of the peer: the data connection is out of step.
      internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogBadFrame,
                         problem + "; closing the connection");
      Lose();
      return nullptr;
    }
    if (status != ReadStatus::kOk) {
      if (late && !lost_.load(std::memory_order_acquire)) {
        // The key's late answer is dropped by its id, as the call's is.
        if (keyAnswer.ready != nullptr && !torn && givenUp_.size() + 1 < kMaxGivenUp) givenUp_.push_back(keyAnswer.id);
        keyAnswer.Tell(false);
        return Late(bound, scope, callId, true, torn, *request);
      }
      Lose();
      return nullptr;
    }
    if (keyAnswer.ready != nullptr && header.callId == keyAnswer.id) {
      keyAnswer.Tell(header.kind == FrameKind::kReply);
      continue;
    }
    if (header.callId == callId) break;
    const auto given = std::find(givenUp_.begin(), givenUp_.end(), header.callId);
    if (given == givenUp_.end()) {
      internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogProtocol,
                         "the server answered call " + std::to_string(header.callId) +
                             ", which no one waits for; closing the connection");
      Lose();
      return nullptr;
    }
    // The late reply of a call given up at its scoped deadline.
    *given = givenUp_.back();
    givenUp_.pop_back();
  }
  // The server answers: Connect's bound is over for every later call.
  connecting_ = false;
  if (keyAnswer.ready != nullptr) {
    // The reply overtook the key's answer: no lanes, and that answer is
    // dropped when it comes (or, with no room to remember it, the
    // connection goes after this reply).
    if (givenUp_.size() < kMaxGivenUp) {
      givenUp_.push_back(keyAnswer.id);
    } else {
      Lose();
    }
    keyAnswer.Tell(false);
  }

  switch (header.kind) {
    case FrameKind::kReply:
      return body;
    case FrameKind::kNotHandled:
      throw RemoteCallError("remote call not handled: the object did not handle the call");
    default:
      throw RemoteCallError("remote call failed: " + Text(*body));
  }
}

std::shared_ptr<ByteStream> SocketChannel::Late(Bound bound, const ScopedCallDeadline* scope, std::uint32_t callId,
                                                bool written, bool torn, const ByteStream& request) {
  if (bound == Bound::kScope) {
    if (written) scopeTimedOut_ = true;
    const CallDeadline note{scope->BoundMs(), CallDeadline::Source::kScope};
    // Its reply may carry a reference the server counted for this
    // connection: dropping it would leak that reference, so the connection
    // goes and the server drops what it held.
    const bool alone = !torn && (!written || (!ReplyCarriesReferences::Active() && givenUp_.size() < kMaxGivenUp));
    if (alone) {
      if (written) givenUp_.push_back(callId);
    } else {
      if (written && !torn && !ReplyCarriesReferences::Active() && !givenUpFullReported_) {
        givenUpFullReported_ = true;
        internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogCallTimeout,
                           std::to_string(kMaxGivenUp) + " calls given up at their scoped deadline still have no reply "
                           "from the server (" + dataConnection_->PeerDescription() + "); closing the connection");
      }
      Lose();
    }
    DeadlineNote::Note(request, note);
    return nullptr;
  }
  Lose();
  if (bound == Bound::kConnect) {
    throw ConnectError(what_ + ": the server answered the hello but not the first call within " +
                       std::to_string(connectBound_.timeoutMs) + " ms (" + connectBound_.source + ")");
  }
  // The server is stuck: what it does with this call, and so the counts of
  // the objects on this connection, can no longer be known. The connection
  // is given up, as if the server had gone, and said so once.
  if (!timeoutReported_) {
    timeoutReported_ = true;
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogCallTimeout,
                       "call " + std::to_string(callId) + " had no reply within " +
                           std::to_string(limits_.callTimeoutMs) + " ms (WIREX_CALL_TIMEOUT_MS) from the server (" +
                           dataConnection_->PeerDescription() + "); closing the connection");
  }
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
                                    const Clock::time_point* deadline, bool& late, bool& torn) {
  late = false;
  torn = false;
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
            // The frame's start is gone from the inbox.
            torn = true;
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

}  // namespace brix::corekit::wirex
