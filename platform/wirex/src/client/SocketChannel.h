#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Baton.h"
#include "core/Channel.h"
#include "core/Internal.h"
#include "transport/LocalDataConnection.h"
#include "wire/Frame.h"
#include "wire/FrameWriter.h"
#include "wire/ProtocolFeatures.h"

namespace brix::corekit::wirex {

// Carries a client end's requests over a data connection to a server end in
// another process. Call ids route the replies.
//
// A caller alone on the connection writes its request frame and reads its
// own reply on its own thread: nothing is handed between threads. Callers
// sharing the connection have one reader: the first caller to wait reads,
// takes every whole reply out of each read, hands those meant for others to
// their callers (each woken on its own, so that none waits for a lock the
// reader holds) and reads on until its own reply arrives. If several others
// still wait then, the channel's relay thread reads for them until none
// waits; one left takes the reading over itself. Requests leave through a
// FrameWriter: callers that write at once leave few writes.
//
// Each reader reads what the data connection has into the channel's inbox
// and takes every whole frame out of it: one read per reply when the
// replies come one at a time, fewer than one when they come together.
//
// Once the data connection is lost (end of stream, error, a frame out of
// protocol, a call past its bound, or Close), every waiting call and every
// later call returns an empty reply. A call that itself passed its bound
// (its own wait, or its write, ended late) leaves a DeadlineNote for its
// request on its thread; the calls that the close ends leave none.
class WIREX_INTERNAL_API SocketChannel final : public Channel {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t maxFrameBytes;
    std::size_t maxCallsInFlight;
    // How long a call waits for its reply once its request is written; 0:
    // without bound. A call past it closes the connection (WIREX_CALL_TIMEOUT_MS).
    int callTimeoutMs = 0;
  };

  // Connect's bound. It covers the hello and then every call made before
  // the first reply arrives (the component's handshake): one of those that
  // is still unanswered at `deadline` raises ConnectError.
  struct ConnectBound {
    Clock::time_point deadline;
    int timeoutMs;  // named in the error
    // What set the bound, named in the error after timeoutMs: the setting,
    // or the thread's ScopedCallDeadline when that ends first. A literal.
    const char* source = "WIREX_CONNECT_TIMEOUT_MS";
  };

  // Runs the hello on a fresh data connection: sends the module list, with
  // this runtime's features block after it (left out only when the list
  // leaves no room for it), and waits for the server's answer, which says
  // what the server offers (Offered). Throws ConnectError, whose text starts with `what`
  // (naming the service and the path), when the server refuses or the data connection
  // fails first. A refusal is read even when the server closed the data connection
  // before it read the hello, so that writing the hello failed.
  static std::unique_ptr<SocketChannel> Open(std::shared_ptr<LocalDataConnection> dataConnection,
                                             const std::vector<std::string>& modules, Limits limits,
                                             const std::string& what, std::optional<ConnectBound> bound = std::nullopt);

  // Opens a lane on a fresh data connection: joins the server end of the
  // connection that gave the server `key` (a kLaneKey exchange), in place
  // of the hello; bounded and refused as Open is.
  static std::unique_ptr<SocketChannel> OpenLane(std::shared_ptr<LocalDataConnection> dataConnection,
                                                 const std::string& key, const std::vector<std::string>& modules,
                                                 Limits limits, const std::string& what, const ConnectBound& bound);
  SocketChannel(std::shared_ptr<LocalDataConnection> dataConnection, Limits limits, std::string checksum);
  // Shuts the data connection down: the server end then drops its stubs.
  ~SocketChannel() override;

  // The request's content leaves as the body of one frame, written in place
  // (never copied). Throws RemoteCallError when the server failed or did not
  // handle the call, or when maxCallsInFlight calls already wait; throws
  // ConnectError when Connect's bound passes before the first reply.
  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) override;
  // Call with a frame kind of the runtime's own (kLaneKey): answered as a
  // request is.
  std::shared_ptr<ByteStream> Exchange(FrameKind kind, const std::shared_ptr<ByteStream>& request);
  void Close() override;

  // The server's protocol checksum from the hello (kept, never compared).
  const std::string& PeerChecksum() const { return checksum_; }
  // What the server's acknowledgement offered: version 1 and no feature
  // from a server that sends no features block. A feature is used only
  // when the server offered it.
  const ProtocolFeatures& Offered() const { return offered_; }

 private:
  // A call waiting for its reply, on its caller's stack.
  struct Waiter {
    std::uint32_t callId = 0;
    // Notified to look again (the data connection lost, the reader role free) under
    // the channel's lock, while in waiters_; finished by the reader that
    // hands the caller its reply.
    Baton baton;
    bool done = false;  // the reply is in `kind` and `body`
    // Set under the channel's mutex by the reader that took this call out of
    // waiters_ for its reply: `done` follows, whatever the deadline says.
    bool claimed = false;
    FrameKind kind = FrameKind::kReply;
    std::shared_ptr<ByteStream> body;
    bool bounded = false;  // waits until `deadline` at most
    Clock::time_point deadline{};
    bool connecting = false;  // made before the first reply: Connect's bound
    bool timedOut = false;
  };
  struct Reply {
    FrameHeader header;
    std::shared_ptr<ByteStream> body;
  };

  // Sends the hello and reads its answer (see Open).
  void Hello(FrameKind kind, ByteStream& hello, const std::string& what, const std::optional<ConnectBound>& bound);
  // Reads frames as the reader until `self` has its reply, the data connection is lost
  // or `self`'s deadline passes. Called and returns with `lock` held; reads
  // with it released.
  void ReadAsLeader(Waiter& self, std::unique_lock<std::mutex>& lock);
  // Reads once and hands out every whole reply that came (`self`'s, if
  // among them, by marking it done); the read waits until `deadline` at
  // most. Called and returns with `lock` held; reads with it released.
  // False once the data connection is lost.
  bool ReadOnce(Waiter* self, const Clock::time_point* deadline, std::unique_lock<std::mutex>& lock);
  // Gives the reader role, which a caller leaves with others still waiting,
  // to the relay thread (started the first time). Called with the lock held.
  void PassReading();
  // The relay thread's loop: reads for the waiting callers while any wait.
  void Relay();
  // The next whole frame from the data connection: the reader's alone. Takes it out of
  // the inbox, reading more into the inbox when it holds no whole frame (or
  // straight into the body, for a frame larger than the inbox). The header
  // is checked before anything is allocated for the body. `late`: the
  // deadline passed first (the status is then kClosed).
  ReadStatus NextFrame(FrameHeader& header, std::shared_ptr<ByteStream>& body, const Clock::time_point* deadline,
                       bool& late);
  // Ends a call that passed its bound (the lock released, the data
  // connection shut): notes the bound for `request` on the calling thread
  // (DeadlineNote), where the caller's proxy looks for it.
  std::shared_ptr<ByteStream> TimedOut(const Waiter& self, const ByteStream& request, bool report);
  // Marks the data connection lost and wakes every waiter; called with the lock held.
  void LoseLocked();
  // Waits for the waiter's baton, until its deadline when it is bounded and
  // `bounded` is true; marks it done once its reply is handed over.
  static Baton::Woken Await(Waiter& waiter, bool bounded);
  // The next whole frame already in the inbox, with no read: false when
  // there is none (`status` kClosed) or the next is out of protocol.
  bool TakeBuffered(FrameHeader& header, std::shared_ptr<ByteStream>& body, ReadStatus& status);
  // The waiter of a call, or nullptr; called with the lock held.
  Waiter* FindLocked(std::uint32_t callId) const;

  // Read in one piece when they are there: a frame that fits is never read
  // in two.
  static constexpr std::size_t kInboxBytes = 4096;

  const std::shared_ptr<LocalDataConnection> dataConnection_;
  const Limits limits_;
  std::string checksum_;  // set by the hello, before the channel is shared
  ProtocolFeatures offered_;  // likewise

  // The reader's: bytes read and not yet taken out as frames, at
  // [inBegin_, inEnd_). Handed from reader to reader under mutex_.
  const std::unique_ptr<std::uint8_t[]> inbox_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;

  FrameWriter writer_{*dataConnection_};
  // The reader's: the replies of one read, and their callers.
  std::vector<Reply> replies_;
  std::vector<Waiter*> claimed_;

  std::mutex mutex_;  // guards everything below
  bool lost_ = false;
  bool reading_ = false;
  bool timeoutReported_ = false;
  std::uint32_t nextCallId_ = 1;
  // Connect's bound, while no reply has arrived yet.
  bool connecting_ = false;
  ConnectBound connectBound_{};
  std::string what_;
  // Calls written or about to be, awaiting replies and not yet claimed by a
  // reader, in no order. A vector,
  // searched by call id: it holds only as many as wait at once, and once it
  // has grown to that, a call allocates nothing for its entry.
  std::vector<Waiter*> waiters_;
  // The relay: a thread of this channel that is the reader while callers
  // that share the connection wait, so that the reader role is not handed
  // from caller to caller (a thread woken each time, and no one reading
  // meanwhile). Started the first time a caller leaves others waiting; a
  // caller alone on the connection never meets it.
  std::thread relay_;
  std::condition_variable relayWake_;
  bool relayWanted_ = false;
  bool relayStop_ = false;
};

}  // namespace brix::corekit::wirex
