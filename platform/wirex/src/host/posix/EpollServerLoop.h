#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/Internal.h"
#include "host/FairQueue.h"
#include "host/ServerLoop.h"
#include "host/WorkerPool.h"
#include "wire/FrameReader.h"

struct epoll_event;

namespace brix::corekit::wirex {

// The Linux ServerLoop: the workers wait in epoll_wait on one epoll set
// that holds the sessions' sockets (edge-triggered, so a socket stays in the
// set with no re-arming between reads), an eventfd for posted tasks, an
// eventfd for the stop, the timerfd of the tick and the timerfd of help.
// One worker at a time reads a socket: the one that raised its count of
// events from zero. It reads until the socket is empty, gives the reading
// back (so another worker can take that connection's next request while
// this one serves) and serves the last request itself: a lone caller's
// request is read and served by the same thread, with no hand-off and no
// system call but the read, the reply and the wait.
//
// The requests of a read wait in the loop's FairQueue under their client
// connection, unless the read was one lone request while nothing else
// waits: the reader serves that one itself. The reader (or any worker once it
// is done with its event) then serves what waits, the clients in turn (a
// bounded batch each turn, a bounded share of the workers each while others
// wait), without waking anyone, since waking a worker costs more than a
// short call. Only if requests still wait 100 µs later (the reader is held up
// by a slow call) does the help timer wake one worker, and while requests
// stay queued behind the ones taken, another every 100 µs: so short calls of
// a busy connection are served where they were read, and each slow call holds
// up the others by about that long. While no worker waits on the set (every
// one serves), a worker looks at it without waiting after each LoopPolicy::kPollEvery
// requests it has served, so that a new connection's hello and first calls
// are read, and take their turns, while a flood of others is served.
//
// A session read as far ahead of its answers as it may (ServerSession::
// Take says kPaused) is left unread: its reader gives up the reading without
// taking its events back, so the events of its socket meanwhile start no
// reader, and the answer that takes the pause away (or the session's close)
// hands the reading on (Resume).
//
// Replies a peer does not take at once wait in their session's queue
// (OutboundQueue): while any wait, its socket is watched for room as well
// (EPOLLOUT, added and taken away with the wait, so that the replies a peer
// takes at once cost no event), and whichever worker sees the room sends
// them on. No worker waits for a peer to take its replies.
//
// At most half of the core workers (at least 2, LoopPolicy::PollerLimit)
// wait on the set at once; the others wait aside (on parkWake_) and one of
// them takes the set whenever the last worker
// waiting there leaves it with work, so that workers busy with slow calls
// never leave the set unwatched while one is free. The last one to leave
// when none waits aside tells the pool (WorkerPool::Saturated), which adds
// workers while some are stuck in calls; those past the core end after
// WorkerPool::kRetireAfter without work.
//
// A reader whose lone request is one of several in a row, each soon after
// the one before (LoopPolicy::KeepStreak), may keep the session: its socket moves from the
// shared set to an epoll set of the keeper's own, and the keeper waits there
// for the next request, holding the reading all along, so that a caller
// whose calls come back to back meets the same thread (and CPU) each call,
// as it would with a thread of its own, instead of whichever worker waited
// longest. At most LoopPolicy::KeeperLimit workers keep at once, so the
// pollers' share stays for the shared set. A keeper gives the socket back
// (into the shared set, then reading once more what came meanwhile) for
// anything but one request at a time, when the session's replies wait for
// room, after LoopPolicy::kKeepCalls calls while others keep too (so that
// connections take turns), at the stop (in every keeper's set) and at a
// nudge: the last poller to leave the shared set with none aside wakes one
// waiting keeper (an exclusive entry of every keeper's set), so a quiet kept
// session holds no worker from the others; and a keeper about to wait that
// finds no worker on the shared set and none aside takes the set itself (the
// last poller may have looked for waiting keepers before it counted itself).
//
// New connections are taken here too (TakesListeners): the listening socket
// is in the set (edge-triggered), and the worker that takes its readiness
// accepts at most LoopPolicy::kAcceptBatch peers (the listener's step, with
// its checks, and the host's admission, which Adds each), asks for another
// turn by re-arming the socket when more wait, then reads each new session's
// first bytes, its hello, which is usually there already: read before the
// socket joins the set, so that adding it wakes no other worker. Out of
// descriptors or memory, the listening socket leaves the watched set for
// LocalListener::kBackoffMs and is re-armed by the tick after it.
//
// Lifetime: each worker holds the loop, so a worker that stops the loop
// from inside a call (it detaches itself) still finds it when it returns.
class WIREX_INTERNAL_API EpollServerLoop final : public ServerLoop,
                                                 public std::enable_shared_from_this<EpollServerLoop> {
 public:
  // Makes the epoll set and its descriptors; Start starts the `workers`
  // (growing up to `mostWorkers` while calls block). Throws
  // std::runtime_error when the system refuses either.
  EpollServerLoop(std::size_t workers, std::size_t mostWorkers, std::function<void()> tick);
  ~EpollServerLoop() override;
  EpollServerLoop(const EpollServerLoop&) = delete;
  EpollServerLoop& operator=(const EpollServerLoop&) = delete;

  void Start();
  void Add(const std::shared_ptr<ServerSession>& session, NativeDataConnection* dataConnection) override;
  void Post(std::function<void()> task) override;
  void ScheduleTick(int milliseconds) override;
  bool TakesListeners() const override { return true; }
  void WatchListener(int fd, AcceptStep step) override;
  void UnwatchListener(int fd) override;
  void Stop() override;
  std::size_t Workers() const override { return workers_; }
  void CountWorkers(std::size_t& busy, std::size_t& live) const override { pool_.CountBusy(busy, live); }

 private:
  // What an epoll event of a session points to. A watch is kept, for the
  // next session, once its session has left: a worker may still hold an
  // event of it from before, and all that event can do to a reused watch is
  // make a read that finds nothing. So at most as many watches live as
  // sessions were open at once; they go with the loop.
  //
  // Who may touch `session` and `fd`: they are written only with mutex_
  // held, by Add (before the store of `events` that arms the watch) and by
  // RemoveLocked (which clears them and puts the watch on free_ in one step,
  // its events kept above zero, so that no worker becomes a reader of it
  // meanwhile). They are read with mutex_ held, or without it by the reader
  // alone (the worker that raised `events` from zero, whose raise saw the
  // store of Add or Resume), and only until it gives the reading back or
  // removes the watch.
  // A watch is removed once per session: by its reader, by the one worker
  // that takes the event of an ended session (RemoveIf looks and removes
  // under one lock, so the second of two finds it gone), by a failed Add, or
  // by Stop; it is reused by the next Add only from free_.
  struct Watch {
    // See above.
    std::shared_ptr<ServerSession> session;
    int fd = -1;
    // Events not yet taken by a reader. The worker that raises it from zero
    // is the reader until it takes it back to zero (or pauses the session,
    // leaving it above zero until Resume); a watch out of use keeps one for
    // good, so a late event of its old socket reads nothing.
    std::atomic<unsigned> events{1};
    // Raised, before its event counts, by a worker whose event said the
    // peer has hung up or the socket failed: a read that stops short then
    // no longer means nothing more will come (the end of the stream makes no
    // edge of its own once it is there), so the reader reads on to the end.
    std::atomic<bool> ending{false};
    // The session's replies wait: the socket is watched for room as well.
    // Guarded by the loop's mutex_, like every change of the watch's events.
    bool writable = false;
    // The peer's end of the stream was read while the session still had
    // calls running or replies waiting: the watch stays, unread (its events
    // kept above zero), for the room to send them, until the session's
    // close (whose shutdown makes an edge) removes it. Changed under
    // mutex_; read without it first, so that the events of a watch that
    // is read as usual take no lock.
    std::atomic<bool> ended{false};
    // While a worker keeps the session (Keep): the keeper's own epoll set,
    // which holds the socket instead of the shared one; -1 otherwise.
    // Guarded by mutex_.
    int keptIn = -1;
    // Asks the keeper to put the socket back in the shared set (its replies
    // wait). Raised under mutex_.
    std::atomic<bool> giveBack{false};
    // When the reader last served a request of the session alone (the
    // clock's epoch: never), and how many in a row came back to back
    // (LoopPolicy::KeepStreak). Touched by the reader only.
    std::chrono::steady_clock::time_point lastLone{};
    unsigned streak = 0;
  };
  // What an epoll event of a listening socket points to; kept, as a Watch
  // is, until the loop goes (a worker may hold an event of it). Its fields
  // are guarded by mutex_; `step` is empty once unwatched.
  struct ListenWatch {
    int fd = -1;
    AcceptStep step;
    // Out of the watched set until then after a shortage (NoTick: armed).
    std::chrono::steady_clock::time_point pausedUntil{};
  };
  // The sessions this worker's accept step Added, whose first read is its
  // own (set on the worker's thread while the step runs).
  struct Fresh {
    EpollServerLoop* loop = nullptr;
    std::vector<std::pair<Watch*, std::shared_ptr<ServerSession>>> sessions;
  };
  // Set while a worker of some loop runs a listener's step on this thread.
  static thread_local Fresh* freshHere_;
  void OnListener(WorkerPool::Worker& worker, ListenWatch& listen, std::uint32_t flags,
                  std::vector<std::uint8_t>& buffer, std::vector<FrameReader::Whole>& requests);
  // Puts the paused listening sockets that are due back into the set; with
  // mutex_ held. The time to the next one due, in ms (0: none paused).
  int RearmDueLocked(std::chrono::steady_clock::time_point now);
  // The events a listening socket is watched for (none while paused).
  bool ModifyListenLocked(ListenWatch& listen, std::uint32_t events);
  // The reading of a session by its reader; `first` a read made already
  // (its result and errno), before the socket was in the set.
  struct FirstRead {
    ssize_t got;
    int error;
  };
  // A lone request soon after the session's last one makes the reader its
  // keeper (TryKeep, Keep), unless `mayKeep` is false: the keeper's own read
  // after it gave the socket back.
  void Read(WorkerPool::Worker& worker, Watch& watch, std::vector<std::uint8_t>& buffer,
            std::vector<FrameReader::Whole>& requests, const FirstRead* first, bool mayKeep = true);
  // Keeping, by the reader: the socket moves from the shared set to the
  // worker's own, with the reading kept (the watch's events stay above
  // zero), so that the keeper alone reads it. False if it may not: enough
  // keep (LoopPolicy::KeeperLimit), the pool has grown, the session waits
  // for room or has ended, the loop stops.
  bool TryKeep(Watch& watch, const std::shared_ptr<ServerSession>& session);
  // Serves `first`, then each next lone request of the kept session as it
  // comes, waiting on the worker's own set; gives the socket back for
  // anything else (more than one request, a pause, the end), for a reply
  // that waits for room, a nudge, the stop, and after
  // LoopPolicy::kKeepCalls calls while others keep too.
  void Keep(WorkerPool::Worker& worker, Watch& watch, const std::shared_ptr<ServerSession>& session,
            FrameReader::Whole first, std::vector<std::uint8_t>& buffer, std::vector<FrameReader::Whole>& requests);
  // Puts the kept socket `fd` back in the shared set, the reading still the
  // caller's; false if it is not (the loop stops, the session has left the
  // watch, or the set refused it: the session is closed then).
  bool GiveBack(Watch& watch, const std::shared_ptr<ServerSession>& session, int fd);

  // Before a wait on the set: true once this worker may wait there, after
  // waiting its turn if the set has its pollers; false when stopping.
  // `worker` may end instead (false then too) once it has waited
  // WorkerPool::kRetireAfter aside and the pool has grown.
  bool BecomePoller(WorkerPool::Worker& worker);
  // After a wait on the set.
  void LeavePolling();
  // No worker waits aside for the set (parkMutex_ taken).
  bool NoneParked();

  void Run(WorkerPool::Worker& worker);
  void OnTimer();
  // Handles one event of the set; false for the stop.
  bool Dispatch(WorkerPool::Worker& worker, const epoll_event& event, std::vector<std::uint8_t>& buffer,
                std::vector<FrameReader::Whole>& requests);
  void OnSession(WorkerPool::Worker& worker, Watch& watch, std::uint32_t flags, std::vector<std::uint8_t>& buffer,
                 std::vector<FrameReader::Whole>& requests);
  // Serves the posted tasks and the waiting requests until none is left (or
  // the stop is seen).
  void Drain(WorkerPool::Worker& worker, std::vector<std::uint8_t>& buffer, std::vector<FrameReader::Whole>& requests);
  // From Drain: takes one event of the set without waiting, if no worker
  // waits there; false for the stop.
  bool PollBetweenRequests(WorkerPool::Worker& worker, std::vector<std::uint8_t>& buffer,
                           std::vector<FrameReader::Whole>& requests);
  // Starts the help timer unless it runs (a worker woken
  // LoopPolicy::kHelpAfter from now).
  void ArmHelp();
  void AddToSet(int fd, void* tag, std::uint32_t events);
  // Leaves the set; the session is handed back so that it is released with
  // no lock held (its destructor may reach back into the loop).
  std::shared_ptr<ServerSession> Remove(Watch& watch);
  // Remove, if the watch still serves `session`.
  std::shared_ptr<ServerSession> RemoveIf(Watch& watch, const ServerSession* session);
  // Remove's part, with mutex_ held.
  std::shared_ptr<ServerSession> RemoveLocked(Watch& watch);
  // Queues the first `count` of `requests` of `session` under its client,
  // arming the help timer.
  void Queue(const std::shared_ptr<ServerSession>& session, std::vector<FrameReader::Whole>& requests,
             std::size_t count);
  static void Signal(int eventFd);
  // The resume hook of the watch's paused session: hands its reading to
  // the next worker that takes an event of it.
  void Resume(Watch& watch);
  // The writable hook of `session` (OutboundQueue::SetWritableHook): watches
  // its socket for room while its replies wait. Nothing once the watch has
  // left `session`.
  void WantWritable(Watch& watch, const ServerSession* session, bool want);
  // The events a watch's socket is watched for. With mutex_ held.
  static std::uint32_t Events(const Watch& watch);
  // An event of room on the socket: the session sends what waits.
  void OnWritable(Watch& watch);
  // An event of a watch whose peer's end was read (Watch::ended).
  void OnEnded(Watch& watch, std::uint32_t flags);

  const std::size_t workers_;
  const std::size_t pollerLimit_;  // LoopPolicy::PollerLimit
  const std::size_t keeperLimit_;  // LoopPolicy::KeeperLimit
  // Workers keeping a session now (written under mutex_, read without it).
  std::atomic<std::size_t> keepers_{0};
  // Keepers waiting in their sets now.
  std::atomic<std::size_t> idleKeepers_{0};
  const std::function<void()> tick_;
  int epoll_ = -1;
  int wake_ = -1;
  int timer_ = -1;
  int help_ = -1;
  // Written once by Stop and never drained: every worker sees it.
  int stop_ = -1;
  // Written when the set is left unwatched while keepers wait; never read.
  int nudge_ = -1;
  // An epoll set for each worker that may keep a session (keeperLimit_ of
  // them, made with the loop): each holds the stop, the nudge and, while a
  // keeper has it, the kept socket.
  std::vector<int> keeperSets_;

  // Workers waiting on the epoll set now.
  std::atomic<std::size_t> pollers_{0};
  std::mutex parkMutex_;  // guards parked_ and parkStop_
  std::condition_variable parkWake_;
  std::size_t parked_ = 0;
  bool parkStop_ = false;

  std::mutex taskMutex_;  // guards tasks_
  std::deque<std::function<void()>> tasks_;
  std::atomic<bool> helpArmed_{false};
  FairQueue fair_;

  std::mutex mutex_;  // guards everything below
  std::vector<std::unique_ptr<Watch>> watches_;  // every watch made
  std::vector<Watch*> free_;                      // those out of use
  std::vector<std::unique_ptr<ListenWatch>> listens_;  // every listener watched
  std::vector<int> freeKeeperSets_;                    // the keeper sets not in use
  bool stopping_ = false;
  bool tickArmed_ = false;
  std::chrono::steady_clock::time_point tickAt_{};
  WorkerPool pool_;
};

}  // namespace brix::corekit::wirex
