/*
 * Words a peer's identity for log entries.
 */
#include "transport/PeerIdentity.h"

namespace brix::corekit::wirex {

std::string PeerIdentity::Describe() const {
  // A known pid is left out too when the user is unknown.
  if (!userKnown) return "unknown peer";
#ifdef _WIN32
  const char* const userWord = " user ";
#else
  const char* const userWord = " uid ";
#endif
  return "pid " + (pidKnown ? std::to_string(pid) : std::string("unknown")) + userWord + user;
}

}  // namespace brix::corekit::wirex
