#pragma once
// Private to the named pipe transport's sources: includes windows.h.

#include "wire/WindowsApi.h"

#include <utility>

namespace brix::corekit::wirex {

// Owns one kernel handle and closes it exactly once: on destruction or reset.
// Both "no handle" values of the API (nullptr and INVALID_HANDLE_VALUE) count
// as empty.
class WindowsHandle {
 public:
  WindowsHandle() = default;
  explicit WindowsHandle(HANDLE handle) : handle_(Valid(handle) ? handle : nullptr) {}
  ~WindowsHandle() { reset(); }
  WindowsHandle(WindowsHandle&& other) noexcept : handle_(other.release()) {}
  WindowsHandle& operator=(WindowsHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  WindowsHandle(const WindowsHandle&) = delete;
  WindowsHandle& operator=(const WindowsHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = Valid(handle) ? handle : nullptr;
  }

  static bool Valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace brix::corekit::wirex
