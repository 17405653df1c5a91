#pragma once
// Support: the export macro of the sibling library.

#if defined(_WIN32)
#  if defined(VEXO_BUILDING)
#    define VEXO_API __declspec(dllexport)
#  else
#    define VEXO_API __declspec(dllimport)
#  endif
#else
#  define VEXO_API __attribute__((visibility("default")))
#endif
