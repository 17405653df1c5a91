#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Internal.h"
#include "host/FairQueue.h"
#include "host/ServerLoop.h"
#include "host/WorkerPool.h"
#include "wire/FrameReader.h"

namespace brix::corekit::wirex {

class PipeDataConnection;

// The Windows ServerLoop: the workers wait in GetQueuedCompletionStatus on
// one I/O completion port. Every session's pipe is tied to the port and
// always has one overlapped read posted on it (into a small buffer of its
// own), so an idle connection costs no thread. The worker that takes a
// read's completion hands the bytes to the session (when the small buffer
// came back full it first takes what else the pipe holds into its own large
// buffer, one read more), posts the next read (so another worker can take
// the connection's next request meanwhile) and queues the requests in the
// loop's FairQueue under their client connection, unless the read was one
// lone request while nothing else waits: it serves that one itself. Queued
// requests are served by turn packets: at most one per worker waits in the
// port, each serves the next 16 requests the FairQueue gives (the clients in
// turn, a bounded batch each, a bounded share of the workers each while
// others wait) and first posts another while requests wait, so the reads'
// completions (a new connection's hello, its first calls) come in between,
// never behind all that the others have queued. The tick runs on a worker
// whose wait for the port ends when it is due (a worker that leaves that
// wait for a packet wakes another to wait in its place); a worker busy with
// packets looks at it after each one.
//
// A worker that takes a packet when no other waits on the port tells the
// pool (WorkerPool::Saturated), which adds workers while some are stuck in
// calls; those past the core end after WorkerPool::kRetireAfter without a
// packet.
//
// A session read as far ahead of its answers as it may (ServerSession::
// Take says kPaused) gets no next read: the answer that takes the pause away
// posts it (Resume); a session closed while paused (Stop closes them all)
// hands its reading back the same way, and Resume, finding the loop stopping
// or the pipe shut down, frees the watch.
//
// Replies the pipe does not take at once stay in the session's queue and go
// out by one overlapped write at a time (OutboundQueue, PipeDataConnection::
// StartSend), started by the worker that wrote the reply or by the one that
// took the previous write's packet (OnWritten), which writes what waits next;
// no worker waits for the peer to read. The write's bytes live in the queue,
// its OVERLAPPED in the data connection.
//
// Lifetime: the map holds each watch, the watch its session, the session its
// data connection and queue. A watch whose read is over (Release) is freed
// at once only when no write is pending (PipeDataConnection::Retire, which
// also refuses later writes); else the write's packet frees it (EndWrite), so
// that the packet never finds its watch, OVERLAPPED or bytes gone. This
// breaks if anything else frees a watch, or if a write were started past
// Retire.
//
// Stop closes every session (the data connection's Shutdown cancels its read
// and its pending write), and the workers end only once every read posted and
// every write pending has completed and its buffer and OVERLAPPED are freed:
// the packet of a cancelled operation still comes.
//
// Lifetime: each worker holds the loop, so a worker that stops the loop
// from inside a call (it detaches itself) still finds it when it returns.
class WIREX_INTERNAL_API IocpServerLoop final : public ServerLoop,
                                                public std::enable_shared_from_this<IocpServerLoop> {
 public:
  // Makes the port; Start starts the `workers` (growing up to `mostWorkers`
  // while calls block). Throws std::runtime_error when the system refuses
  // either.
  IocpServerLoop(std::size_t workers, std::size_t mostWorkers, std::function<void()> tick);
  // Frees the tasks still queued; the workers are gone by then.
  ~IocpServerLoop() override;
  IocpServerLoop(const IocpServerLoop&) = delete;
  IocpServerLoop& operator=(const IocpServerLoop&) = delete;

  void Start();
  void Add(const std::shared_ptr<ServerSession>& session, NativeDataConnection* dataConnection) override;
  void Post(std::function<void()> task) override;
  void ScheduleTick(int milliseconds) override;
  void Stop() override;
  std::size_t Workers() const override { return workers_; }
  void CountWorkers(std::size_t& busy, std::size_t& live) const override { pool_.CountBusy(busy, live); }

 private:
  // One session's read: owned by the map below; only the worker holding
  // the read's completion (or Add, before the first read) touches the
  // OVERLAPPED and the buffer.
  struct Watch;

  void Run(WorkerPool::Worker& worker);
  void OnRead(Watch& watch, bool ok, unsigned long bytes, std::vector<std::uint8_t>& buffer,
              std::vector<FrameReader::Whole>& requests);
  // Serves the next waiting requests (up to 16), for a turn packet;
  // `offer`: posts turns for the requests still waiting as it goes.
  void RunTurn(bool offer = true);
  // Posts turn packets while fewer wait in the port than requests wait in
  // the FairQueue (and than there are workers).
  void OfferTurns();
  // Posts the watch's next read; false when the data connection is over.
  bool Rearm(Watch& watch);
  // The resume hook of the watch's paused session: posts its next read.
  void Resume(Watch& watch);
  // The packet of the session's pending write: hands its outcome to the
  // session, which writes what waits next.
  void OnWritten(Watch& watch, bool ok, unsigned long bytes);
  // Frees a watch whose read is over, unless a write is pending (its packet
  // frees it then); the session is handed back so that it is released with
  // no lock held.
  std::shared_ptr<ServerSession> Release(Watch& watch);
  std::shared_ptr<ServerSession> Free(Watch& watch);
  // True, once only, when Stop has begun and no read is left: the caller
  // then queues the stop to every worker (QueueStop, with no lock held).
  bool DrainedLocked();
  void QueueStop();
  void RunTickIfDue();
  void PostPacket(std::uintptr_t key, void* overlapped);

  const std::size_t workers_;
  const std::function<void()> tick_;
  void* port_ = nullptr;
  std::atomic<bool> stopping_{false};
  // Workers waiting on the port now.
  std::atomic<std::size_t> waiting_{0};
  // Turn packets in the port now.
  std::atomic<std::size_t> turns_{0};
  FairQueue fair_;
  // When the tick is due, in clock ticks since its epoch; 0: none scheduled.
  std::atomic<std::chrono::steady_clock::rep> tickDue_{0};

  std::mutex mutex_;  // guards everything below
  std::unordered_map<Watch*, std::unique_ptr<Watch>> watches_;
  bool stopQueued_ = false;
  WorkerPool pool_;
};

}  // namespace brix::corekit::wirex
