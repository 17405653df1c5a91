#include "brix/corekit/wirex/Version.h"

namespace brix::corekit::wirex {

// Compiled into the library, so it reports the library's own version, not
// that of the headers a program was built with.
Version GetVersion() { return Version{WIREX_VERSION_MAJOR, WIREX_VERSION_MINOR, WIREX_VERSION_PATCH}; }

}  // namespace brix::corekit::wirex
