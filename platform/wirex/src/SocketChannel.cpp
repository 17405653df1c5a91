/*
 * Shares one link among many calling threads and hands each reply to the caller waiting for it.
 * Open exchanges the hello and its answer before a channel exists. Call lists a Waiter under an
 * unused id, writes the request and waits; no thread is started for reading, so one waiting caller
 * reads for all and passes the role on once its own reply is in. mutex_ guards the waiter list and
 * the lost and reading flags, writeMutex_ the writing of requests. Once the link is lost, calls
 * without a reply return null.
 */
#include "SocketChannel.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "brix/corekit/wirex/RemoteCallError.h"

namespace brix::corekit::wirex {
namespace {

std::string Text(const ByteStream& body) { return std::string(reinterpret_cast<const char*>(body.Data()), body.Size()); }

// Call treats a kind without a case of its own as a failure with a text body, so a kind added here
// needs a case there.
bool IsAnswer(FrameKind kind) {
  return kind == FrameKind::kReply || kind == FrameKind::kNotHandled || kind == FrameKind::kFailed;
}

}  // namespace

std::unique_ptr<SocketChannel> SocketChannel::Open(std::shared_ptr<Ipc::DataConnection> link,
                                                   const std::vector<std::string>& modules, Limits limits,
                                                   const std::string& what) {
  ByteStream hello;
  Frame::EncodeHello(hello, modules);
  if (!Frame::Write(*link, FrameKind::kHello, 0, hello)) {
    link->Shutdown();
    throw ConnectError(what + ": the server closed the connection before the hello");
  }
  FrameHeader header{};
  ByteStream answer;
  const ReadStatus status = Frame::Read(*link, limits.maxFrameBytes, header, answer);
  if (status != ReadStatus::kOk) {
    link->Shutdown();
    throw ConnectError(what + ": no answer to the hello (" + ToText(status) + ")");
  }
  if (header.kind == FrameKind::kRefused) {
    link->Shutdown();
    throw ConnectError(what + ": the server refused the connection: " + Text(answer));
  }
  if (header.kind != FrameKind::kHelloAck) {
    link->Shutdown();
    throw ConnectError(what + ": the server answered the hello with a " + ToText(header.kind) + " frame");
  }
  return std::make_unique<SocketChannel>(std::move(link), limits, Text(answer));
}

SocketChannel::SocketChannel(std::shared_ptr<Ipc::DataConnection> link, Limits limits, std::string checksum)
    : link_(std::move(link)), limits_(limits), checksum_(std::move(checksum)) {
  // Other methods use link_ unchecked. Throwing from the constructor also keeps the destructor,
  // which would use the null link, from running.
  if (!link_) throw std::invalid_argument("SocketChannel: no link");
}

SocketChannel::~SocketChannel() { link_->Shutdown(); }

void SocketChannel::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    LoseLocked();
  }
  // Comes after lost_ is set, so a reader whose read ends because of this finds the channel
  // already given up.
  link_->Shutdown();
}

void SocketChannel::LoseLocked() {
  lost_ = true;
  // Waiters live on their callers' stacks; each is notified under the lock,
  // so none can return (and end its Waiter) before this loop is done.
  for (Waiter* waiter : waiters_) waiter->wake.notify_one();
}

SocketChannel::Waiter* SocketChannel::FindLocked(std::uint32_t callId) const {
  for (Waiter* waiter : waiters_) {
    if (waiter->callId == callId) return waiter;
  }
  return nullptr;
}

std::shared_ptr<ByteStream> SocketChannel::Call(const std::shared_ptr<ByteStream>& request) {
  Waiter self;
  std::uint32_t callId = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_) return nullptr;
    // An entry counts until its caller has left the list, even if its reply is in. With a limit of
    // 2, a third call at the same time throws.
    if (waiters_.size() >= limits_.maxCallsInFlight) {
      throw RemoteCallError("remote call refused: " + std::to_string(limits_.maxCallsInFlight) +
                            " calls already wait on this connection (WIREX_MAX_CALLS)");
    }
    // Ids wrap around: after 4294967295 comes 0, which the hello uses and which is skipped, then 1
    // unless a call still waits under it.
    do {
      callId = nextCallId_++;
    } while (callId == 0 || FindLocked(callId) != nullptr);
    self.callId = callId;
    // Must precede the write: another caller may be reading already, and a reply to an unlisted id
    // closes the connection.
    waiters_.push_back(&self);
  }

  bool written = false;
  {
    // Keeps requests of different threads from mixing on the link. It is separate from mutex_, so
    // a slow write does not stop replies from being delivered.
    std::lock_guard<std::mutex> write(writeMutex_);
    written = Frame::Write(*link_, FrameKind::kRequest, callId, *request);
  }

  std::unique_lock<std::mutex> lock(mutex_);
  if (!written) LoseLocked();
  // A wake can mean a reply, a lost link, a free reader role or nothing at all, so the state is
  // tested again each time.
  while (!self.done && !lost_) {
    if (!reading_) {
      ReadAsLeader(self, lock);
    } else {
      self.wake.wait(lock);
    }
  }
  // The list's order carries no meaning, so the last entry fills the gap. This has to happen under
  // the lock before self goes out of scope, or the list would point into a dead stack frame.
  const auto entry = std::find(waiters_.begin(), waiters_.end(), &self);
  *entry = waiters_.back();
  waiters_.pop_back();
  // Tests done rather than lost_, so a reply that arrived before the link was lost still reaches
  // its caller.
  if (!self.done) {
    lock.unlock();
    link_->Shutdown();
    return nullptr;
  }
  lock.unlock();

  switch (self.kind) {
    case FrameKind::kReply:
      return std::move(self.body);
    case FrameKind::kNotHandled:
      throw RemoteCallError("remote call not handled: the object did not handle the call");
    default:
      throw RemoteCallError("remote call failed: " + Text(*self.body));
  }
}

// Entered and left with the lock held, but released during each read so that others can register,
// write or close meanwhile.
void SocketChannel::ReadAsLeader(Waiter& self, std::unique_lock<std::mutex>& lock) {
  reading_ = true;
  while (!self.done && !lost_) {
    lock.unlock();
    std::shared_ptr<ByteStream> body;
    FrameHeader header{};
    ReadStatus status = ReadStatus::kClosed;
    std::string problem;
    // An exception escaping from here would leave reading_ set and self in the list, so it is
    // turned into a lost link instead.
    try {
      body = std::make_shared<ByteStream>();
      status = Frame::Read(*link_, limits_.maxFrameBytes, header, *body);
    } catch (const std::exception& e) {
      problem = std::string("reading a reply failed: ") + e.what();
    }
    if (problem.empty() && (status == ReadStatus::kTooLarge || status == ReadStatus::kMalformed)) {
      problem = std::string("the server sent a ") + ToText(status) + " frame (length " +
                std::to_string(header.length) + ", limit " + std::to_string(limits_.maxFrameBytes) + ")";
    } else if (status == ReadStatus::kOk && !IsAnswer(header.kind)) {
      problem = std::string("the server sent a ") + ToText(header.kind) + " frame where a reply belongs";
    }
    if (!problem.empty()) {
      // Not a plain loss of the peer: the link is out of step, so it is
      // given up after one entry.
      internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::SocketChannel::Call", internal::kLogBadFrame,
                         problem + "; closing the connection");
      status = ReadStatus::kClosed;
    }
    lock.lock();
    if (status != ReadStatus::kOk) {
      LoseLocked();
      break;
    }
    Waiter* const found = FindLocked(header.callId);
    // Also catches a second answer to a call whose caller has not yet left the list.
    if (found == nullptr || found->done) {
      lock.unlock();
      internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::SocketChannel::Call", internal::kLogProtocol,
                         "the server answered call " + std::to_string(header.callId) +
                             ", which no one waits for; closing the connection");
      lock.lock();
      LoseLocked();
      break;
    }
    Waiter& waiter = *found;
    waiter.kind = header.kind;
    waiter.body = std::move(body);
    waiter.done = true;
    // Notified under the lock, because once it is free the caller may see done, return and end its
    // Waiter.
    if (&waiter != &self) waiter.wake.notify_one();
  }
  reading_ = false;
  // Pass the reader role on to a caller still waiting for its reply.
  if (!lost_) {
    // One wake is enough, since that caller finds reading_ false and starts to read. After a loss
    // LoseLocked has already woken everyone.
    for (Waiter* waiter : waiters_) {
      if (waiter != &self && !waiter->done) {
        waiter->wake.notify_one();
        break;
      }
    }
  }
}

}  // namespace brix::corekit::wirex
