# The mingw-w64 runtime DLLs that every program and DLL of a Windows build
# needs: the C++ library, the shared libgcc (one copy for all modules, so that
# exceptions cross DLL boundaries) and winpthread. They are copied into the
# build's program folder, so that the tests run under wine from the tree, and
# installed beside the project's DLLs.
if(NOT MINGW)
  return()
endif()
set(VPBC_MINGW_RUNTIME_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    # A 64-bit runtime names its libgcc differently; not every DLL exists
    # for every target.
    if(dll STREQUAL "libgcc_s_dw2-1.dll")
      continue()
    endif()
    message(FATAL_ERROR "mingw runtime ${dll} not found by ${CMAKE_CXX_COMPILER}")
  endif()
  get_filename_component(dll_path "${dll_path}" REALPATH)
  list(APPEND VPBC_MINGW_RUNTIME_DLLS "${dll_path}")
endforeach()
file(COPY ${VPBC_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
install(FILES ${VPBC_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
