#pragma once
// A connected pair of data connections of the platform's transport, both ends
// in this process, for tests that drive one end by hand: a Unix socket pair on
// POSIX systems, a named pipe's client end and the end its listener accepted
// on Windows. Either end may be closed first (its last reference dropped, or
// its Shutdown): the other then sees its peer gone.

#include <cstddef>
#include <memory>

#include "transport/LocalDataConnection.h"
#include "transport/NativeDataConnection.h"

namespace vpbc_test {

struct TransportPair {
  // The end a client's connect gives.
  std::shared_ptr<brix::corekit::wirex::LocalDataConnection> client;
  // The end a server's listener hands over, as the platform's own type: the
  // one to give a ServiceHost to serve, as its listener would.
  std::shared_ptr<brix::corekit::wirex::NativeDataConnection> server;
};

// Bytes a write to one end can always leave in the system's buffer while
// nobody reads the other end: it returns without a reader. (A socket pair
// takes about 200 KiB; a pipe instance of the listener 64 KiB each way.)
#ifdef _WIN32
constexpr std::size_t kUnreadRoom = 60 * 1024;
#else
constexpr std::size_t kUnreadRoom = 96 * 1024;
#endif

// A fresh pair. Throws std::runtime_error when the system refuses one.
TransportPair MakeTransportPair();

// Bytes that have reached `end` from its peer and are still unread: what a
// server left in the system's buffer. False when the system cannot tell.
bool UnreadBytes(brix::corekit::wirex::LocalDataConnection& end, std::size_t& bytes);

}  // namespace vpbc_test
