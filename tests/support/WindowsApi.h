#pragma once
// windows.h for the Windows code of the test programs: without its rarely
// used parts and without the min and max macros, which would clash with the
// standard library's names.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// libstdc++ for mingw may define it already.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
