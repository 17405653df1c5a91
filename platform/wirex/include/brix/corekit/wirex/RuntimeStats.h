#pragma once
// Everyday API (diagnostics): counts of live runtime objects, for leak checks.

#include <cstddef>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Process-wide counts of the runtime's live objects, for leak checks. A
// connection counts once on each side, however many data connections
// (lanes) its threads opened to the server.
struct RuntimeStats {
  std::size_t serverConnections = 0;  // open server ends
  std::size_t clientConnections = 0;  // open client ends
  std::size_t stubs = 0;              // stubs held in server-end tables
  std::size_t proxies = 0;            // entries in client-end proxy tables
};

WIREX_API RuntimeStats GetRuntimeStats();

}  // namespace brix::corekit::wirex
