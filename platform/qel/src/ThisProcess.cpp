/*
 * Asks the operating system for the process and thread ids on each call and caches neither, with
 * one pair of functions for Windows and one for Linux.
 */
#include "ThisProcess.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kovo::qel::internal {

#ifdef _WIN32
long ProcessId() { return static_cast<long>(::GetCurrentProcessId()); }
unsigned long ThreadId() { return static_cast<unsigned long>(::GetCurrentThreadId()); }
#else
long ProcessId() { return static_cast<long>(::getpid()); }
unsigned long ThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }
#endif

}  // namespace kovo::qel::internal
