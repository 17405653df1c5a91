#pragma once
// Test-only: what a process of this user holds, by its id: its threads and
// its open descriptors (its open handles on Windows). Read from /proc on
// POSIX systems, from the system's thread snapshot and the process's handle
// count on Windows. A figure that cannot be read is 0, which no live process
// shows: a test then leaves that check out.

#include <cstddef>
#include <string>

#ifdef _WIN32
#include "WindowsApi.h"
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <unistd.h>

#include <filesystem>
#include <system_error>
#endif

namespace vpbc_test {

class ProcessProbe {
 public:
  ProcessProbe() = delete;

  static int Self() {
#ifdef _WIN32
    return static_cast<int>(::GetCurrentProcessId());
#else
    return static_cast<int>(::getpid());
#endif
  }

  static std::size_t Threads(int pid) {
#ifdef _WIN32
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::size_t n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == static_cast<DWORD>(pid)) ++n;
      entry.dwSize = sizeof entry;
    }
    ::CloseHandle(snapshot);
    return n;
#else
    return Entries(pid, "task");
#endif
  }

  // On Windows its handle count, which wine does not keep (0 there). The
  // system's handle table is no way round: reading it while other processes
  // of the prefix come and go brings wine's server down.
  static std::size_t OpenHandles(int pid) {
#ifdef _WIN32
    const bool self = static_cast<DWORD>(pid) == ::GetCurrentProcessId();
    const HANDLE process =
        self ? ::GetCurrentProcess() : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return 0;
    DWORD count = 0;
    const BOOL read = ::GetProcessHandleCount(process, &count);
    if (!self) ::CloseHandle(process);
    // Counted without the handle this call holds on another process.
    return read && count > 0 ? count - (self ? 0 : 1) : 0;
#else
    return Entries(pid, "fd");
#endif
  }

 private:
#ifndef _WIN32
  static std::size_t Entries(int pid, const char* what) {
    std::size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++n;
    return n;
  }
#endif
};

}  // namespace vpbc_test
