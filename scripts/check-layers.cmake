cmake_minimum_required(VERSION 3.16)

# Checks that the runtime's folders include downwards only:
#
#   cmake -DSOURCE_DIR=platform/wirex/src -P scripts/check-layers.cmake
#
# A source may include headers of its own folder and of lower ones; client/
# and host/ stand side by side and include neither the other; root/ (the
# composition root) may include all. A folder's platform subfolders
# (transport/posix, host/windows) count as the folder. Fails naming each
# file and include that points up or sideways, and each folder not listed
# here, so a new folder is given its place before it is used.

# Each folder's level, lowest first; client/ and host/ share one.
set(level_wire 0)
set(level_core 1)
set(level_transport 2)
set(level_client 3)
set(level_host 3)
set(level_root 4)

# Known arrows up, each "source|header" with its reason; a new one fails.
# The settings resolve the runtime folder by the platform's path rules,
# which the transport holds (on Windows the default folder names the user's
# SID), while the transport reads the folder from the settings.
set(known "core/Settings.cpp|transport/LocalTransport.h")

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check-layers: set SOURCE_DIR to the runtime's src folder")
endif()

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
list(SORT sources)
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" from "${source}")
  if(NOT DEFINED level_${from})
    list(APPEND faults "${source}: folder ${from}/ has no level in scripts/check-layers.cmake")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" to "${header}")
    if(to STREQUAL "brix" OR to STREQUAL "kovo")
      continue()  # public headers and other libraries
    endif()
    if(to STREQUAL from OR from STREQUAL "root" OR "${source}|${header}" IN_LIST known)
      continue()
    endif()
    if(NOT DEFINED level_${to})
      list(APPEND faults "${source}: includes \"${header}\" from folder ${to}/, which has no level")
    elseif(NOT level_${to} LESS level_${from})
      list(APPEND faults "${source}: includes \"${header}\": ${to}/ is not below ${from}/")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "check-layers: includes against the layers (wire < core < transport < client, host < root):\n  ${text}")
endif()
list(LENGTH sources checked)
message(STATUS "check-layers: ${checked} sources include downwards only")
