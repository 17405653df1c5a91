#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/Ipc/IServerListener.h"
#include "brix/corekit/wirex/LiveView.h"
#include "core/Internal.h"
#include "transport/NativeDataConnection.h"
#include "wire/ProtocolFeatures.h"

namespace brix::corekit::wirex {

class Connection;
class IReceiver;
class LaneGroup;
class LocalDataConnection;
class LocalListener;
class ServerLoop;
class ServerSession;
namespace Ipc {
class DataConnection;
}  // namespace Ipc

// Serves one connector's registration: the publication that every new
// server end is opened with, its entry in the process's ServiceRegistry,
// the listener's lifecycle, and the bookkeeping of the server ends and
// socket sessions it has opened, with their bounds (how many connections,
// how much memory for unfinished frames, how long a hello or a frame may
// take). The sessions speak the protocol (ServerSession); the threads are a
// ServerLoop's, made when the service is published. Thread-safe.
//
// The host reaches its connector (the receiver of close reports) only
// through a weak reference. The listener reports accepted peers to the host
// itself, which outlives it, so a peer arriving while the connector is being
// destroyed never meets a half-destroyed object.
class WIREX_INTERNAL_API ServiceHost : public Ipc::IServerListener,
                                       public std::enable_shared_from_this<ServiceHost> {
 public:
  // What a new server end needs; fixed once published.
  struct Publication {
    std::string service;
    std::string objectName;
    std::string checksum;
    void* object = nullptr;
    StubFactory factory;
    std::vector<std::string> modules;
    std::size_t maxStubs = 100000;
    std::size_t maxFrameBytes = std::size_t{4} << 20;
    std::size_t maxConnections = 4096;
    std::size_t maxPendingBytes = std::size_t{64} << 20;
    std::size_t serverThreads = 2;
    // The most workers while calls block (never below serverThreads).
    std::size_t maxServerThreads = 128;
    // How long a peer may take for its hello, and for any one frame.
    int peerTimeoutMs = 10000;
    // The endpoint of the local transport to listen at (a socket path, a
    // pipe name); empty: in this process only.
    std::string endpoint;
    // What the acknowledgement of a hello with a features block offers; a
    // frame of a feature left out is refused (lanes: kLaneKey, kJoin).
    ProtocolFeatures offered = ProtocolFeatures::Ours();
  };

  ServiceHost();
  // Withdraws what is still published and stops the workers.
  ~ServiceHost() override;
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Publishes under `publication.service`, replacing this host's earlier
  // publication (server ends already open stay open). Server ends report
  // their close to `receiver`. Throws std::runtime_error, changing nothing,
  // when another live host in this process or a live process on the socket
  // publishes the service.
  void Publish(Publication publication, std::weak_ptr<IReceiver> receiver);
  // Leaves the registry, stops listening, closes every server end opened
  // here and stops the workers once their calls have returned, except the
  // calling thread (a call may withdraw its own registration). Harmless
  // when nothing is published.
  void Withdraw();

  // A new server end for a peer whose connection numbers modules by
  // `modules`; its id-0 stub is the published object's. Throws ConnectError
  // when nothing is published or the published factory fails.
  std::shared_ptr<Connection> OpenServerEnd(std::vector<std::string> modules);
  // Serves an accepted peer on the workers: the hello, then its calls, until
  // its data connection closes. Returns at once. Past the connection limit the
  // oldest peer still without a hello makes room; failing that, the client
  // connection (all its lanes) quiet longest among those that hold no object
  // but the registered one and have no call running or reply waiting, with
  // one entry; else the new one is refused (one kRefused frame that says
  // why, then the data connection is closed). The runtime's own listener
  // hands its peers here, as the platform's own type.
  void Serve(std::shared_ptr<NativeDataConnection> dataConnection);
  // Bookkeeping: a server end closed.
  void Forget(const ConnectionHandler* end);

  // A data connection of some other listener (the public seam): taken in,
  // or refused, as Serve does; no loop serves one that is not of the
  // platform's own kind, so once taken in it is closed again with one
  // entry that says so.
  void ClientConnected(std::shared_ptr<Ipc::DataConnection> dataConnection) override;
  void Disconnected() override;

  // From the sessions.
  std::string Checksum() const;
  // The publication's offer; nothing once withdrawn.
  ProtocolFeatures Offered() const;
  // `session` now holds `pending` bytes of an unfinished frame. Past the
  // budget the session holding the most (the oldest of equals) is closed.
  void PendingChanged(const ServerSession& session, std::size_t pending);
  void SessionClosed(const ServerSession& session);
  // Lane groups by their key: registered once by a group's first session,
  // found by the lanes that join it, gone when the group closes. False when
  // the key is taken.
  bool AddLanes(const std::shared_ptr<LaneGroup>& group);
  std::shared_ptr<LaneGroup> FindLanes(const std::string& key) const;
  void LanesClosed(const LaneGroup& group);
  // Free memory goes back to the system at the next tick (after an attack
  // of unfinished frames).
  void WantTrim();
  // A session's frame deadline runs again (its reading resumed inside a
  // frame): the tick is scheduled.
  void DeadlineStarted();


  // What the live view reads of the host: its open sessions (oldest first),
  // the settings it serves with, its workers. False when nothing is
  // published. The sessions are released by the caller, with no lock held.
  struct Snapshot {
    std::vector<std::shared_ptr<ServerSession>> sessions;
    LiveView::Limits limits;
    std::chrono::steady_clock::time_point publishedAt;
    std::size_t workersBusy = 0;
    std::size_t workers = 0;
  };
  bool TakeSnapshot(Snapshot& out) const;

  // The host that publishes `service` in this process, or empty.
  static std::shared_ptr<ServiceHost> Find(const std::string& service);

 private:
  struct OpenSession {
    std::shared_ptr<ServerSession> session;
    std::size_t pending = 0;
  };
  // The raw pointer identifies an end without locking its weak reference
  // (which could make this lock the holder of its last reference).
  struct OpenEnd {
    const ConnectionHandler* raw;
    std::weak_ptr<Connection> end;
  };

  // Closes the sessions past their deadlines, gives memory back when asked
  // and schedules the next tick while any session has a deadline running.
  void Tick();
  std::shared_ptr<ServerLoop> LoopLocked(const Publication& publication);
  static int TickMilliseconds(int peerTimeoutMs);
  void LogRefusal(const Ipc::DataConnection& dataConnection, const std::string& why);
  // Serve's part for either kind: `native` is `dataConnection` as the
  // platform's type, or null for a data connection of another kind.
  void Admit(std::shared_ptr<LocalDataConnection> dataConnection, NativeDataConnection* native);
  // At a full server: closes the idle client connection of `candidates`
  // (the host's quiet sessions) quiet longest; false when none qualifies.
  // With no lock held: it asks the sessions' ends.
  static bool EvictIdleClient(std::vector<std::shared_ptr<ServerSession>>& candidates, std::size_t limit);

  mutable std::mutex mutex_;
  // Set while a Publish runs: its listener may hand over a peer before the
  // publication is in place, and that peer is then served once it is (or
  // refused, if the Publish fails), not refused as unpublished.
  bool publishing_ = false;
  std::condition_variable published_;
  std::shared_ptr<const Publication> publication_;
  // When the first publication still in place was made (the live view's uptime).
  std::chrono::steady_clock::time_point publishedAt_{};
  std::weak_ptr<IReceiver> receiver_;
  // Shared with the loop's accept step (weakly), which may still hold it
  // while Withdraw stops it.
  std::shared_ptr<LocalListener> listener_;
  std::vector<OpenEnd> ends_;
  // By serial: the oldest first.
  std::map<std::uint64_t, OpenSession> sessions_;
  // At most one per open session.
  std::map<std::string, std::weak_ptr<LaneGroup>> lanes_;
  std::uint64_t nextSerial_ = 1;
  // Connections taken so far: the sessions' clock of activity (written
  // under mutex_, read by the sessions without it).
  const std::shared_ptr<std::atomic<std::uint64_t>> admissions_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::size_t pendingTotal_ = 0;
  std::shared_ptr<ServerLoop> loop_;
  // Refusals of a full server are logged at most once a second; the next
  // entry counts those left out.
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  std::size_t refusalsUnlogged_ = 0;

  // Reached without mutex_ (from session destructors, which may run under it).
  std::mutex loopMutex_;  // guards tickLoop_
  std::weak_ptr<ServerLoop> tickLoop_;
  std::atomic<bool> trimWanted_{false};
};

}  // namespace brix::corekit::wirex
