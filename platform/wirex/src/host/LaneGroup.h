#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Internal.h"
#include "host/FairQueue.h"
#include "transport/PeerIdentity.h"

namespace brix::corekit::wirex {

class Connection;
class ServerSession;

// The sessions of one client connection: its first data connection and the
// lanes that joined it under the connection's key, all serving one server
// end. One closes, all close: the client gives the whole connection up when
// any of its lanes is lost, and the end's stubs are dropped once, by the
// first session to close.
//
// Lifetime: each session of the group holds it; it holds its sessions
// weakly, so the group never keeps a session alive. Thread-safe.
class WIREX_INTERNAL_API LaneGroup {
 public:
  // Sessions one group may have, the first included: as many as a client
  // opens by default (WIREX_MAX_LANES); a join past it is refused, and the
  // client's callers then wait for its lanes.
  static constexpr std::size_t kMaxSessions = 32;

  // `peer`: who the first session's peer is (its process and user); a lane
  // must come from the very same (PeerTrust::SameProcess). `modules`: the
  // first session's hello.
  // `client`: the first session's, which the lanes take.
  LaneGroup(std::string key, PeerIdentity peer, std::vector<std::string> modules, std::shared_ptr<Connection> end,
            std::shared_ptr<FairQueue::Client> client);
  LaneGroup(const LaneGroup&) = delete;
  LaneGroup& operator=(const LaneGroup&) = delete;

  const std::string& Key() const { return key_; }
  const PeerIdentity& Peer() const { return peer_; }
  const std::vector<std::string>& Modules() const { return modules_; }
  const std::shared_ptr<Connection>& End() const { return end_; }
  const std::shared_ptr<FairQueue::Client>& Client() const { return client_; }

  // Adds a session; false once the group is closed or has kMaxSessions.
  bool Add(const std::shared_ptr<ServerSession>& session);
  // True when every session of the group is quiet (ServerSession::Quiet);
  // `lastActive` is then the latest of their stamps.
  bool Quiet(std::uint64_t& lastActive) const;
  // Closes every session of the group, with no lock held while they close.
  // Idempotent; any thread.
  void Close();

 private:
  const std::string key_;
  const PeerIdentity peer_;
  const std::vector<std::string> modules_;
  const std::shared_ptr<Connection> end_;
  const std::shared_ptr<FairQueue::Client> client_;
  mutable std::mutex mutex_;  // guards the two below
  bool closed_ = false;
  std::vector<std::weak_ptr<ServerSession>> sessions_;
};

}  // namespace brix::corekit::wirex
