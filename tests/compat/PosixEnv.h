#pragma once
// setenv and unsetenv for the Windows test programs, whose C runtime only has
// _putenv_s. The tests change their own environment before the runtime reads
// it; getenv sees these changes in the same C runtime. Included ahead of every
// test source on Windows only (tests/CMakeLists.txt).
#if defined(_WIN32)

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  // An empty value would remove the variable on Windows; POSIX keeps it set.
  // The tests that set empty values are POSIX-only.
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

#endif
