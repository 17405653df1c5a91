#pragma once
// The platform's own kind of data connection: what its listener accepts and
// its ServerLoop reads (a Unix stream socket; on Windows a named pipe's end).
// The host is handed it as this type by the runtime's own listener, so that
// it can give the loop what the loop reads and the session its
// LocalDataConnection without asking a data connection what it is.

#ifdef _WIN32
#include "transport/windows/PipeDataConnection.h"
#else
#include "transport/posix/UnixDataConnection.h"
#endif

namespace brix::corekit::wirex {

#ifdef _WIN32
using NativeDataConnection = PipeDataConnection;
#else
using NativeDataConnection = UnixDataConnection;
#endif

}  // namespace brix::corekit::wirex
