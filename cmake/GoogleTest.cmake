# Provides GTest::gtest, GTest::gmock and GTest::gtest_main for the tests.
# Natively the system's GoogleTest is used. A cross or 32-bit build cannot link
# the system's (64-bit) libraries, so GoogleTest is built from its sources,
# as static libraries, without our -Werror (vpbc_warnings is per target).
set(VPBC_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources, built with the project when cross-compiling or 32-bit")

if(CMAKE_CROSSCOMPILING OR CMAKE_SIZEOF_VOID_P EQUAL 4)
  if(NOT EXISTS ${VPBC_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "VPBC_GTEST_SOURCE_DIR (${VPBC_GTEST_SOURCE_DIR}) holds no GoogleTest sources")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # Static GoogleTest inside the test programs, whatever BUILD_SHARED_LIBS says.
  set(VPBC_SAVED_BUILD_SHARED_LIBS ${BUILD_SHARED_LIBS})
  set(BUILD_SHARED_LIBS OFF)
  add_subdirectory(${VPBC_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(BUILD_SHARED_LIBS ${VPBC_SAVED_BUILD_SHARED_LIBS})
  foreach(lib gtest gmock gtest_main gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
