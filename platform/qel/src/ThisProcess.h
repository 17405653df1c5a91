#pragma once
// The ids a record carries of its writer, behind one seam per platform.

namespace kovo::qel::internal {

// The calling process's id. Read on every call, so a forked child reports
// its own.
long ProcessId();
// The system's id of the calling thread (the one debuggers and the process
// listing show), not a C++ library handle.
unsigned long ThreadId();

}  // namespace kovo::qel::internal
