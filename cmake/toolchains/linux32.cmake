# 32-bit x86 Linux with the host's gcc and its multilib support (Debian
# gcc-multilib / g++-multilib): the ABI of the host runtime's process, with
# 32-bit size_t, pointers and long.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Nothing of the 64-bit system's libraries or packages may be picked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /usr/lib/i386-linux-gnu /usr/lib32)

# A kernel without i386 support refuses 32-bit programs; the 32-bit dynamic
# loader is one, so running it tells. Otherwise the tests run under qemu's
# user-mode emulator (Debian qemu-user-static).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  execute_process(COMMAND /lib/ld-linux.so.2 --version RESULT_VARIABLE _qz_native32
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT _qz_native32 EQUAL 0)
    find_program(QZ_QEMU_I386 qemu-i386-static NO_CMAKE_FIND_ROOT_PATH)
    if(NOT QZ_QEMU_I386)
      message(FATAL_ERROR "this kernel runs no 32-bit programs and qemu-i386-static is missing "
                          "(Debian package qemu-user-static; scripts/setup installs it)")
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QZ_QEMU_I386})
  endif()
endif()
