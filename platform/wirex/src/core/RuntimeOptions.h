#pragma once

#include "core/Internal.h"
#include "core/Settings.h"

namespace brix::corekit::wirex {

// What new publications and connections go by: the process's Settings,
// unless the runtime's own tests have put other options in their place.
struct RuntimeOptions {
  Settings settings;
  // ConnectImpl skips the in-process registry and always takes the socket,
  // so that one test process can serve and call itself over a real socket.
  bool socketOnly = false;
};

// A copy: read once per registration or connection, never per call.
WIREX_INTERNAL_API RuntimeOptions CurrentRuntimeOptions();
// For the runtime's own tests: new registrations and connections use
// `options` from now on (nullptr: the process's Settings again). What is
// already open keeps the options it was opened with.
WIREX_INTERNAL_API void OverrideRuntimeOptions(const RuntimeOptions* options);

}  // namespace brix::corekit::wirex
