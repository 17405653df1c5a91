#pragma once
// Support: the export macro of the runtime library.

#if defined(_WIN32)
#  if defined(WIREX_BUILDING)
#    define WIREX_API __declspec(dllexport)
#  else
#    define WIREX_API __declspec(dllimport)
#  endif
#else
#  define WIREX_API __attribute__((visibility("default")))
#endif
