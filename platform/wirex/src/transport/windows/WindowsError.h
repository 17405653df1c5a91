#pragma once
// Win32 error texts for the named pipe transport's messages.

#include <string>

#include "core/Internal.h"

namespace brix::corekit::wirex {

// The system's text for a Win32 error code (GetLastError), followed by the
// code itself, e.g. "Access denied. (error 5)"; just "error N" when the
// system has no text for it. Safe on any thread.
WIREX_INTERNAL_API std::string WindowsErrorText(unsigned long code);

}  // namespace brix::corekit::wirex
