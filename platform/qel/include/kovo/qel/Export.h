#pragma once
// Support: the export macro of the trace and log library.

#if defined(_WIN32)
#  if defined(QEL_BUILDING)
#    define QEL_API __declspec(dllexport)
#  else
#    define QEL_API __declspec(dllimport)
#  endif
#else
#  define QEL_API __attribute__((visibility("default")))
#endif
