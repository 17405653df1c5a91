#pragma once
// The mark of the runtime's internal classes, in the lowest folder, so that
// every folder can mark its own without including one above it.

#include "brix/corekit/wirex/Export.h"

// Internal classes that the runtime's own tests link against: visible in the
// shared library, but declared in no public header, so no user depends on them.
#define WIREX_INTERNAL_API WIREX_API
