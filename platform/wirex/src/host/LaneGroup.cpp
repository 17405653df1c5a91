/*
 * Keeps the list of sessions that close together. Add and Close decide under one mutex, so a
 * session is either refused or in the list that Close takes. Quiet and Close lock the weak entries
 * one by one and call into the sessions only after the mutex is released.
 */
#include "host/LaneGroup.h"

#include <utility>

#include "host/ServerSession.h"

namespace brix::corekit::wirex {

LaneGroup::LaneGroup(std::string key, PeerIdentity peer, std::vector<std::string> modules,
                     std::shared_ptr<Connection> end, std::shared_ptr<FairQueue::Client> client)
    : key_(std::move(key)),
      peer_(std::move(peer)),
      modules_(std::move(modules)),
      end_(std::move(end)),
      client_(std::move(client)) {}

bool LaneGroup::Add(const std::shared_ptr<ServerSession>& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries of sessions already gone still count here, since the list is emptied only by Close.
  if (closed_ || sessions_.size() >= kMaxSessions) return false;
  sessions_.push_back(session);
  return true;
}

bool LaneGroup::Quiet(std::uint64_t& lastActive) const {
  std::vector<std::shared_ptr<ServerSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  // Released (should one be the last holder) with no lock held.
  std::uint64_t latest = 0;
  for (const auto& session : sessions) {
    if (!session->Quiet()) return false;
    if (session->LastActive() > latest) latest = session->LastActive();
  }
  lastActive = latest;
  // With no session left alive the group is not quiet, and lastActive is 0.
  return !sessions.empty();
}

void LaneGroup::Close() {
  std::vector<std::weak_ptr<ServerSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    // Set before any session closes, so a nested or second Close returns at once.
    closed_ = true;
    sessions.swap(sessions_);
  }
  for (const auto& weak : sessions) {
    if (auto session = weak.lock()) session->Close();
  }
}

}  // namespace brix::corekit::wirex
