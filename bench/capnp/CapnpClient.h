#pragma once
// The Cap'n Proto client of the connect rows (built when Cap'n Proto's
// package is installed; VPBC_BENCH_CAPNP then).

#include <cstdint>
#include <string>

namespace vpbc::bench {

// A new client on `socket` (a Unix socket path), the server's bootstrap
// capability, one getCount on it, and the client's end: false if the call
// failed or answered another count than `expected`. Each call sets up and
// tears down its own connection; the event loop is the calling thread's
// (made on its first call).
bool CapnpNewClientAndFirstCall(const std::string& socket, std::int64_t expected);

}  // namespace vpbc::bench
