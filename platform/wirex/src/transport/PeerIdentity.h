#pragma once

#include <string>
#include <utility>

#include "core/Internal.h"

namespace brix::corekit::wirex {

// Who is on the other end of a data connection, as the system told it when
// the peer connected: its process and its user, each with whether the
// system said. The user is the text the platform names users by (the
// decimal uid on POSIX systems, the SID text "S-1-5-..." on Windows), so two
// identities of one system compare as values. A peer the system could not
// identify has neither; with getpeereid (no SO_PEERCRED) the user is known
// and the process is not.
struct WIREX_INTERNAL_API PeerIdentity {
  bool pidKnown = false;
  long pid = 0;
  bool userKnown = false;
  std::string user;

  static PeerIdentity Of(long pid, std::string user) { return PeerIdentity{true, pid, true, std::move(user)}; }
  static PeerIdentity OfUser(std::string user) { return PeerIdentity{false, 0, true, std::move(user)}; }

  // Equal when both say the same, unknown parts alike: a value, not a
  // verdict (PeerTrust decides what an unknown part means).
  bool operator==(const PeerIdentity& other) const {
    return pidKnown == other.pidKnown && (!pidKnown || pid == other.pid) && userKnown == other.userKnown &&
           (!userKnown || user == other.user);
  }
  bool operator!=(const PeerIdentity& other) const { return !(*this == other); }

  // For log entries only: "pid 123 uid 1000" (Windows: "pid 123 user
  // S-1-5-..."), "pid unknown uid 1000", or "unknown peer" when the user is
  // not known.
  std::string Describe() const;
};

}  // namespace brix::corekit::wirex
