#pragma once
// windows.h for the runtime's Windows sources only (never include it from a
// header that other runtime files see): without its rarely used parts and
// without the min and max macros, which would clash with the standard
// library's names. In the lowest layer, so that every layer takes it the
// same way.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// libstdc++ for mingw may define it already.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
