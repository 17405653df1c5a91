#pragma once
// Test-only: what a process of this user holds, by its id: its threads and
// its open descriptors (its open handles on Windows). Read from /proc on
// POSIX systems, from the system's thread snapshot and handle table on
// Windows. A figure that cannot be read is 0, which no live process shows.

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <algorithm>
#include <vector>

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

  // On Windows: the entries of the system's handle table that the process
  // owns (wine has no handle count of a process, but keeps that table).
  static std::size_t OpenHandles(int pid) {
#ifdef _WIN32
    struct Entry {
      ULONG ownerPid;
      BYTE objectType;
      BYTE flags;
      USHORT value;
      PVOID object;
      ULONG access;
    };
    struct Table {
      ULONG count;
      Entry entries[1];
    };
    using Query = LONG(WINAPI*)(int, PVOID, ULONG, PULONG);
    constexpr int kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto query = ntdll ? reinterpret_cast<Query>(reinterpret_cast<void*>(
                                   ::GetProcAddress(ntdll, "NtQuerySystemInformation")))
                             : nullptr;
    if (query == nullptr) return 0;
    std::vector<unsigned char> buffer(1 << 16);
    LONG status = kInfoLengthMismatch;
    for (int attempt = 0; attempt < 16 && status == kInfoLengthMismatch; ++attempt) {
      ULONG needed = 0;
      status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
      if (status == kInfoLengthMismatch) buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
    }
    if (status < 0) return 0;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    std::size_t n = 0;
    for (ULONG i = 0; i < table->count; ++i) n += table->entries[i].ownerPid == static_cast<ULONG>(pid) ? 1 : 0;
    return n;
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
