# Shared part of the mingw-w64 cross toolchains. The including file sets
# QZ_MINGW_TRIPLE. Everything is linked statically so that the components and
# test programs import system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)

# Debian ships each cross compiler in two threading flavours. The posix one
# has std::mutex and std::thread (GoogleTest needs them); its winpthread
# runtime is linked statically like the rest.
foreach(tool gcc g++)
  set(_candidate /usr/bin/${QZ_MINGW_TRIPLE}-${tool}-posix)
  if(NOT EXISTS ${_candidate})
    set(_candidate /usr/bin/${QZ_MINGW_TRIPLE}-${tool})
  endif()
  if(tool STREQUAL "gcc")
    set(CMAKE_C_COMPILER ${_candidate})
  else()
    set(CMAKE_CXX_COMPILER ${_candidate})
  endif()
endforeach()
set(CMAKE_RC_COMPILER /usr/bin/${QZ_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QZ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
