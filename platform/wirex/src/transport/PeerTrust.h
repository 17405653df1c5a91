#pragma once

#include <string>

#include "core/Internal.h"
#include "transport/PeerIdentity.h"

namespace brix::corekit::wirex {

// Whom the runtime talks to, decided in one place for both ends and both
// platforms. The callers word their own refusals (they name the endpoint,
// the folder, the system's error), but never decide.
class WIREX_INTERNAL_API PeerTrust {
 public:
  PeerTrust() = delete;

  enum class Verdict {
    kTrusted,
    kUserUnknown,  // the system could not say who the peer is
    kOtherUser,    // the peer runs as another user
  };

  // This process's user, named as a data connection names its peer's (the
  // effective uid; the SID of the process token, read once). Throws
  // std::runtime_error on Windows when the process's own token cannot be
  // read.
  static std::string ThisUser();

  // A client's check of the server it reached, before anything is sent to
  // it, and a server's check of each peer it accepts: the same rule on
  // both ends, that the other end runs as this very user (so root trusts
  // only root) and that the system said so. Its process plays no part: it
  // may be unknown (getpeereid) and says nothing of its rights.
  static Verdict Check(const PeerIdentity& peer, const std::string& self);
  static Verdict Check(const PeerIdentity& peer) { return Check(peer, ThisUser()); }

  // Whether `lane` comes from the very process that holds `connection`
  // (a lane's join): both known and equal. A key alone is not enough, and a
  // peer whose process is unknown cannot show it is that process, so it is
  // refused even when everything the system said matches.
  static bool SameProcess(const PeerIdentity& lane, const PeerIdentity& connection);
};

}  // namespace brix::corekit::wirex
