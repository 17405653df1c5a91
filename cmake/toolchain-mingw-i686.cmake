# Cross build for 32-bit Windows with mingw-w64 (POSIX thread model, so that
# std::thread and std::mutex come from winpthread). Executables built here run
# through wine: CTest and test discovery use CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VPBC_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VPBC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VPBC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VPBC_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot only; programs (the
# generator, the compiler helpers) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VPBC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The wrapper keeps wine quiet and uses the prefix that scripts/wine-env.sh set
# up; without that harness it still works, on wine's default prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
