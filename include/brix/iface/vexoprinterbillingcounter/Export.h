#pragma once
// Support: the export macro of the component's library; included by its
// other headers, never needed by itself.

#if defined(_WIN32)
#  if defined(VEXOPRINTERBILLINGCOUNTER_BUILDING)
#    define VEXOPRINTERBILLINGCOUNTER_API __declspec(dllexport)
#  else
#    define VEXOPRINTERBILLINGCOUNTER_API __declspec(dllimport)
#  endif
#else
#  define VEXOPRINTERBILLINGCOUNTER_API __attribute__((visibility("default")))
#endif
