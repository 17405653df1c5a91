/*
 * Looks up the current user's SID text on first use and keeps it.
 */
#include "transport/PeerTrust.h"
#include "transport/windows/WindowsSecurity.h"

namespace brix::corekit::wirex {

std::string PeerTrust::ThisUser() {
  static const std::string user = WindowsSecurity::Text(WindowsSecurity::CurrentUserSid());
  return user;
}

}  // namespace brix::corekit::wirex
