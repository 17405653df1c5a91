#pragma once
// windows.h for the Windows code of the test programs, taken as the runtime
// takes it (its lean form, without the min and max macros).
#include "wire/WindowsApi.h"
