#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Internal.h"
#include "core/PeerEntryLimiter.h"
#include "host/FairQueue.h"
#include "transport/PeerIdentity.h"
#include "kovo/qel/EntryBudget.h"
#include "wire/Frame.h"
#include "wire/FrameReader.h"
#include "host/OutboundQueue.h"

namespace brix::corekit::wirex {

class Connection;
class LaneGroup;
class LocalDataConnection;
class ServiceHost;

// The server half of the wire protocol on one accepted data connection: the hello,
// then requests dispatched to the connection's server end and answered under
// their call ids. It owns no thread: a ServerLoop reads the data connection and hands
// the bytes to Take (one thread at a time), and runs Serve for each request
// on its workers, several at once.
//
// Lifetime: the loop and the host each hold the session while it is open;
// Close (idempotent, any thread) shuts the data connection down, closes the server end
// (its stubs are dropped, user code, with no lock held) and tells the host.
// The loop drops its reference when it sees the data connection end.
class WIREX_INTERNAL_API ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  using Clock = std::chrono::steady_clock;
  // Entries about one peer's input written before the rest are only counted
  // (and summed up in one entry when the session closes): the runtime's own
  // about its frames, and whatever the stubs and implementations write while
  // serving its requests (an unsupported method, a negative count).
  static constexpr int kLoggedPeerEntries = 3;
  // How far a session is read ahead of its answers, so that a peer that
  // sends faster than it is answered makes the server hold no more: once
  // its requests read and not yet answered reach kMaxUnanswered, its loop
  // stops reading it (the peer's writes wait then, on the system's buffer of
  // the data connection), and reads it again once no more than kResumeAt are
  // left, so that a session near the bound is not paused and resumed at
  // every answer. A request counts once, and once more for each 64 KiB of
  // its frame, so that large requests are bounded by their bytes as well.
  // The read that reaches the bound (at most 64 KiB) is taken whole, so it
  // may go past it by that read's requests. The bound is well above the
  // most core workers (64): a slow call holds up no other of its connection
  // while a worker is free, and calls that block make the pool grow past the
  // core for the ones behind them.
  static constexpr long kMaxUnanswered = 256;
  static constexpr long kResumeAt = kMaxUnanswered / 2;

  // `admissions`, when given, counts the connections the host has taken:
  // the session notes it whenever its peer sends, so that the host can tell
  // which client has been quiet longest (LastActive) without a clock read.
  ServerSession(std::shared_ptr<LocalDataConnection> dataConnection, std::weak_ptr<ServiceHost> host,
                std::size_t maxFrameBytes, std::uint64_t serial,
                std::shared_ptr<const std::atomic<std::uint64_t>> admissions = nullptr);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // What the loop's reader does after a Take.
  enum class Taken {
    // Reads on: hands the requests out and reads what else has come.
    kReadOn,
    // The session is paused, read as far ahead of its answers as it may (or
    // its replies past their bound, see Take): the reader hands out the
    // requests (those handOut has not) and gives the reading up at once,
    // without reading to the end of what has come, and without touching the
    // session's watch again; the resume hook hands the reading on once the
    // pause ends.
    kPaused,
    // The session is closed (input out of protocol, a refused hello, or
    // closed from elsewhere): the reader hands the requests out (they are
    // answered as lost) and gives the data connection up.
    kClosed,
  };
  // From the loop's reader: the bytes just read. Answers the hello itself;
  // appends each request to `requests`, in arrival order, for Serve, and
  // says what the reader does next. Requests that came before a bad frame
  // are served on this thread before the session closes, as a peer that
  // pipelines them expects.
  //
  // The pause: once the requests handed out and not yet answered reach
  // kMaxUnanswered, or the replies waiting for the peer pass
  // OutboundQueue::kMaxQueuedBytes, Take pauses the session (kPaused) until
  // no more than kResumeAt requests wait and, if the replies were past their
  // bound, no more than OutboundQueue::kResumeQueuedBytes of them. The
  // frame in progress waits meanwhile without its deadline (the server holds
  // it up, not the peer); the deadline starts again on resume. The first
  // pause of a session is logged once. The read that reaches the bound is
  // taken whole, so the session may go past it by that read's requests.
  // `handOut`, when given, hands `requests` out (and empties it) once the
  // session is at a bound, before the pause is in place: so the requests
  // read after the pause, by whichever reader the resume hook makes, come
  // after them.
  Taken Take(const std::uint8_t* data, std::size_t size, std::vector<FrameReader::Whole>& requests,
             const std::function<void()>& handOut = {});
  // From the loop's reader: the data connection ended (end of stream or error). The
  // calls still running are answered first, as a peer that closed only its
  // sending side expects.
  void End();
  // Dispatches one request and writes its answer. Any thread, concurrently.
  // The answer that brings a paused session down to kResumeAt runs its
  // resume hook, on this thread, after the answer is written.
  void Serve(FrameReader::Whole request);
  void Close();

  // The loop's hooks, given once, before the session is first read.
  // `resume` makes the loop read the session again after a pause (whoever
  // runs it has the session's reading, as a reader that took an event of it
  // has); it runs with no lock held, at most once per pause, on the thread
  // of the answer (or the write) that ends the pause, or of the Close that
  // ends a session while it is paused: so a paused session's reading always
  // comes back to its loop, which then finds the data connection shut down.
  // `writable` is the hook for replies that wait for the peer (OutboundQueue::
  // SetWritableHook): true, tell Writable when the data connection takes
  // more; false, no longer needed.
  void Attach(std::function<void()> resume, std::function<void(bool)> writable);
  // From the reader, after a Take: the client its requests wait under in
  // the loop's FairQueue (its own, or its lane group's once it has joined
  // one; a plain field of the reader's, changed by Take only).
  const std::shared_ptr<FairQueue::Client>& QueueClient() const { return client_; }
  // From the loop: the data connection takes more. Sends what waits; a
  // data connection that failed closes the session.
  void Writable();
  // From the loop: the write the replies left in flight is over (OutboundQueue::
  // Completed), `ok` with `bytes` moved, else failed or cancelled. Writes
  // what waits next; a failure closes the session, as in Writable.
  void Sent(bool ok, std::size_t bytes);

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  bool Greeted() const { return greeted_.load(std::memory_order_acquire); }
  std::uint64_t Serial() const { return serial_; }
  Clock::time_point AcceptedAt() const { return acceptedAt_; }
  // When the frame in progress began (nothing while between frames).
  bool InFrameSince(Clock::time_point& since) const;
  // For log entries: the data connection's PeerDescription.
  std::string Peer() const;
  // Who the peer is (LocalDataConnection::Peer).
  PeerIdentity Identity() const;

  // Eviction of idle clients (ServiceHost, when the server is full).
  // The stamp of admissions at the peer's last bytes.
  std::uint64_t LastActive() const { return lastActive_.load(std::memory_order_relaxed); }
  // No request read and unanswered, no reply waiting to be sent.
  bool Settled() const { return (inFlight_.load() & ~kPaused) == 0 && queue_.Queued() == 0; }
  // Greeted and open, no request read and unanswered, no reply waiting, no
  // frame in progress. Lock-free: the host asks it with its own lock held.
  bool Quiet() const;
  // True when the client connection of this session (its lanes together)
  // is quiet and holds no object but the registered one; `lastActive` is
  // then the latest of its lanes. Takes the session's and its end's locks:
  // not under the host's.
  bool IdleClient(std::uint64_t& lastActive) const;
  // Whether its replies have waited for the peer past their bound: the host
  // evicts it then (WriteTimedOut says why).
  bool WriteOverdue(Clock::time_point now) const { return queue_.Overdue(now); }
  bool WriteWaiting() const { return queue_.Waiting(); }
  std::string WriteTimedOut() const;

  // The live view's figures of this data connection. The counters are
  // relaxed atomics kept where the session works already (a read, an
  // answer); no lock and no clock read beyond the coarse tick of a read.
  struct Figures {
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t callsTaken = 0;
    std::uint64_t callsServed = 0;
    std::uint64_t lastActivityMs = 0;  // CoarseClock at its last bytes
  };
  Figures ReadFigures() const;
  // Stubs its server end holds (0 before the hello); the lane group it
  // belongs to, if any. Take the session's lock: not under the host's.
  std::size_t ObjectsHeld() const;
  std::shared_ptr<LaneGroup> Lanes() const;

  // An entry about this peer's input, rate-limited per session.
  void LogPeer(const std::string& text);
  // Closes the session for a reason of the server's (a deadline, the memory
  // budget, a full server), with one entry that says why; nothing when it is
  // closed already (or being closed on another thread), so a session gets
  // one such entry at most.
  // `code` and `severity` are the entry's (by default: a peer at fault).
  void Evict(const std::string& why, int code = internal::kLogBadFrame, int severity = 2);
  // Bounds each write to the peer (LocalDataConnection::BoundWrites): a
  // reply the peer does not take in time closes the session, with one entry
  // naming WIREX_CONNECT_TIMEOUT_MS. Before the loop serves the session.
  void BoundWrites(int timeoutMs);

 private:
  bool Greet(FrameReader::Whole& hello);
  // A kJoin in place of the hello: this session becomes a lane of the group
  // its key names, if its peer is that group's own process.
  bool Join(FrameReader::Whole& join);
  // A kLaneKey: lanes may join this session's end under the key. False on a
  // frame out of protocol (`problem` says why); a key the host already has,
  // or any key when the host does not offer lanes, is answered with kFailed.
  bool OpenLanes(FrameReader::Whole& frame, std::string& problem);
  // Closes once no call of this session runs any more.
  void CloseAfterCalls();
  bool WriteText(FrameKind kind, std::uint32_t callId, const std::string& text);
  // Whether a paused session may be read again, with `units` unanswered:
  // the replies waiting count only when they were past their bound at the
  // pause, so that a pause for the requests alone ends at kResumeAt.
  bool Resumable(long units) const {
    return units <= kResumeAt &&
           (!pausedForReplies_.load() || queue_.Queued() <= OutboundQueue::kResumeQueuedBytes);
  }
  // The queue's hook: the loop's, and the tick for the wait's deadline.
  void Waiting(bool want);
  // Closes a session that CloseAfterCalls marked once nothing runs or waits
  // to be sent.
  void CloseIfIdle(long unanswered);
  // What a request counts against kMaxUnanswered.
  static long Units(const FrameHeader& header) { return 1 + static_cast<long>(header.length >> 16); }
  // After an answer left `unanswered` (with the paused bit): runs the resume
  // hook when this answer is the one that takes the pause away.
  void ResumeIfDrained(long unanswered);
  // Take's last step, once it found the session at either bound: pauses it
  // while it still is; true when it is paused now.
  bool PauseIfAhead();
  // After a write failed: a write that ran out of time evicts, with its
  // entry; one that failed otherwise (the peer gone, the session closed
  // meanwhile) closes quietly.
  void WriteFailed();
  // Past the closed_ flag, which the caller has just set.
  void Finish();
  // The entry of WIREX_LOG_CONNECTIONS at the close.
  void LogClosed() const;
  // A kLiveView: answered by LiveViewReply with the host's tables.
  bool AnswerLiveView(FrameReader::Whole& frame);

  const std::shared_ptr<LocalDataConnection> dataConnection_;
  const std::weak_ptr<ServiceHost> host_;
  const std::size_t maxFrameBytes_;
  const std::uint64_t serial_;
  const Clock::time_point acceptedAt_;
  const std::shared_ptr<const std::atomic<std::uint64_t>> admissions_;
  std::atomic<std::uint64_t> lastActive_{0};
  // The live view's counters (Figures). bytesIn_ and callsTaken_ are the
  // reader's (one thread at a time), so they are stored, not added to;
  // the answers of several workers add to the other two.
  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<std::uint64_t> callsTaken_{0};
  std::atomic<std::uint64_t> lastActivityMs_{0};
  std::atomic<std::uint64_t> callsServed_{0};
  std::atomic<std::uint64_t> bytesOut_{0};
  int writeBoundMs_ = 0;  // set before the session is served

  // The reader's own: touched by Take and End only, one thread at a time.
  // The loop already hands a data connection to one reader at a time; the lock, never
  // contended, makes that order one the thread sanitizer can see too.
  std::mutex readMutex_;
  FrameReader reader_;
  std::vector<FrameReader::Whole> parsed_;
  // The hello's modules, for the lanes that join.
  std::vector<std::string> modules_;
  bool lanesAsked_ = false;
  std::shared_ptr<FairQueue::Client> client_ = std::make_shared<FairQueue::Client>();
  // The host offered lanes when the hello was answered: a lane key is
  // refused (not a fault) otherwise.
  bool lanesOffered_ = false;

  std::atomic<bool> closed_{false};
  std::atomic<bool> greeted_{false};
  // Clock ticks since its epoch when the frame in progress began; 0: none.
  std::atomic<Clock::rep> frameSince_{0};
  kovo::qel::EntryBudget peerEntries_{kLoggedPeerEntries, &PeerEntryLimiter::Gate};
  // Requests handed out by Take and not yet answered (in Units), with
  // kPaused set while the session is paused. One atomic, so that the answer
  // that finds a pause (and the one that takes it away) needs no lock and
  // the fast path no atomic more.
  static constexpr long kPaused = long{1} << 30;
  std::atomic<long> inFlight_{0};
  std::atomic<bool> pauseLogged_{false};
  std::atomic<bool> queuePauseLogged_{false};
  // The pause in place began with the replies past their bound.
  std::atomic<bool> pausedForReplies_{false};
  std::function<void()> resume_;
  std::function<void(bool)> writable_;
  std::atomic<bool> closeWhenIdle_{false};
  // The most held of an unfinished frame: a session that held much asks
  // for the memory to be given back once it is gone.
  std::size_t mostPending_ = 0;
  // What the host was last told of the bytes held.
  std::size_t reported_ = 0;

  mutable std::mutex mutex_;  // guards end_ and lanes_
  std::shared_ptr<Connection> end_;
  // The group of lanes this session is the first of, or has joined.
  std::shared_ptr<LaneGroup> lanes_;
  // The replies, in order; those of calls served at once leave in as few
  // writes as they can, and none waits for the peer.
  OutboundQueue queue_{*dataConnection_};
};

}  // namespace brix::corekit::wirex
