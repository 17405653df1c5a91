/*
 * Judges peers by user alone, lanes by process and user.
 */
#include "transport/PeerTrust.h"

namespace brix::corekit::wirex {

PeerTrust::Verdict PeerTrust::Check(const PeerIdentity& peer, const std::string& self) {
  // An empty name never matches, even an empty `self`.
  if (!peer.userKnown || peer.user.empty()) return Verdict::kUserUnknown;
  return peer.user == self ? Verdict::kTrusted : Verdict::kOtherUser;
}

bool PeerTrust::SameProcess(const PeerIdentity& lane, const PeerIdentity& connection) {
  // The flags are needed because == alone accepts two unknown pids.
  return lane.pidKnown && connection.pidKnown && lane.userKnown && connection.userKnown && lane == connection;
}

}  // namespace brix::corekit::wirex
