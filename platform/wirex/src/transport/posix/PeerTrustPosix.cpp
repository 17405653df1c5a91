#include <unistd.h>

#include "transport/PeerTrust.h"

namespace brix::corekit::wirex {

// Effective, not real: the uid the kernel gives a socket's peer is the
// effective one too.
std::string PeerTrust::ThisUser() { return std::to_string(::geteuid()); }

}  // namespace brix::corekit::wirex
