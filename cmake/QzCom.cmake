# The component DLLs of the Windows builds.
#
# qz_com_dll(<target> LIBRARY <library name> FILE_STEM <file stem>
#            CORE <core library> ENTRY <entry source> DESCRIPTION <text>)
#   Builds <FILE_STEM>.dll, an in-process COM server: the entry source and the
#   driver's core linked with the COM layer `qz_com`, the exports of
#   frame/com/exports.def, and the resources (type library written from the
#   member table by qztlbgen, version block with DESCRIPTION as its file
#   description). The DLL is installed into
#   win64/ or win32/ and registered for the registration tests.
#
# qz_version_block(<target> DESCRIPTION <text>)
#   Gives a shipped program or DLL that is not a component its version block:
#   the package's version and maker, and the file's description.
#
# qz_com_register_dll(<target>)
#   Adds a DLL target to the ones the test setup registers in the Wine prefix.

set(QZ_TLBGEN "" CACHE FILEPATH
    "qztlbgen.exe of the x86_64 build; the i686 build runs it to write its type libraries")

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QZ_COM_SYSKIND win64)
else()
  set(QZ_COM_SYSKIND win32)
endif()

set(QZ_COM_RESOURCE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../frame/com/resources/component.rc.in)

# What every version block of the package says: its maker (the Windows
# Installer package's manufacturer), the package version as four numbers,
# and the version text of the components (major.minor, minor in two digits).
set(QZ_RC_COMPANY "QZ device drivers")
set(QZ_RC_COPYRIGHT "Copyright 2026-2027 The QZ device drivers developers")
set(QZ_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
if(PROJECT_VERSION_MINOR LESS 10)
  set(QZ_RC_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.0${PROJECT_VERSION_MINOR}")
else()
  set(QZ_RC_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
endif()

function(qz_version_block target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESCRIPTION" "")
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(QZ_RC_FILE_TYPE VFT_APP)
    set(QZ_RC_FILE_NAME ${name}.exe)
  else()
    set(QZ_RC_FILE_TYPE VFT_DLL)
    set(QZ_RC_FILE_NAME ${name}.dll)
  endif()
  set(QZ_RC_FILE_STEM ${name})
  set(QZ_RC_DESCRIPTION ${ARG_DESCRIPTION})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${name}.version.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../frame/com/resources/binary.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

function(qz_com_register_dll target)
  set_property(GLOBAL APPEND PROPERTY QZ_COM_DLLS "$<TARGET_FILE:${target}>")
endfunction()

# How this build runs the type library generator: its own qztlbgen under Wine
# when it can run x86_64 programs, else the one QZ_TLBGEN names.
function(_qz_com_generator out_command out_depends)
  if(QZ_COM_SYSKIND STREQUAL "win64" AND NOT QZ_TLBGEN)
    set(${out_command} $<TARGET_FILE:qztlbgen> PARENT_SCOPE)
    set(${out_depends} qztlbgen PARENT_SCOPE)
    return()
  endif()
  if(NOT QZ_TLBGEN OR NOT EXISTS "${QZ_TLBGEN}")
    message(FATAL_ERROR
      "The type library generator was not found at '${QZ_TLBGEN}'. This build cannot run "
      "its own programs; build the x86_64 one first (cmake --preset win64 && "
      "cmake --build --preset win64 --target qztlbgen) or set QZ_TLBGEN to its qztlbgen.exe.")
  endif()
  set(${out_command} ${QZ_TLBGEN} PARENT_SCOPE)
  set(${out_depends} ${QZ_TLBGEN} PARENT_SCOPE)
endfunction()

function(qz_com_dll target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "LIBRARY;FILE_STEM;CORE;ENTRY;DESCRIPTION" "")
  foreach(arg LIBRARY FILE_STEM CORE ENTRY DESCRIPTION)
    if(NOT ARG_${arg})
      message(FATAL_ERROR "qz_com_dll(${target}): ${arg} is required")
    endif()
  endforeach()
  _qz_com_generator(generator generator_depends)
  set(tlb ${CMAKE_CURRENT_BINARY_DIR}/${ARG_LIBRARY}.tlb)
  # Wine stores type library names in the ANSI code page: the Chinese one
  # keeps the Chinese member names.
  # The x86_64 generator of another build runs in the 64-bit prefix, whichever
  # Windows this build's tests run on.
  set(arch)
  if(QZ_TLBGEN)
    set(arch QZ_WINE_ARCH=win64)
  endif()
  add_custom_command(
    OUTPUT ${tlb}
    COMMAND ${CMAKE_COMMAND} -E env LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 ${arch}
            ${PROJECT_SOURCE_DIR}/scripts/wine-run ${generator}
            ${ARG_LIBRARY} ${QZ_COM_SYSKIND} ${ARG_LIBRARY}.tlb
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${generator_depends}
    COMMENT "Type library ${ARG_LIBRARY}.tlb (${QZ_COM_SYSKIND})"
    VERBATIM)

  set(QZ_RC_TLB ${tlb})
  set(QZ_RC_LIBRARY ${ARG_LIBRARY})
  set(QZ_RC_FILE_STEM ${ARG_FILE_STEM})
  set(QZ_RC_FILE_NAME ${ARG_FILE_STEM}.dll)
  set(QZ_RC_DESCRIPTION ${ARG_DESCRIPTION})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FILE_STEM}.rc)
  configure_file(${QZ_COM_RESOURCE_TEMPLATE} ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${tlb})

  add_library(${target} SHARED ${ARG_ENTRY} ${rc} ${tlb} ${PROJECT_SOURCE_DIR}/frame/com/exports.def)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${ARG_FILE_STEM})
  target_link_libraries(${target} PRIVATE qz_com ${ARG_CORE} qz_warnings)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  if(QZ_COM_SYSKIND STREQUAL "win32")
    # The exports are named undecorated, as the platform looks them up; the
    # linker binds them to the stdcall symbols (_DllGetClassObject@12, ...).
    target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
  endif()

  install(FILES $<TARGET_FILE:${target}> DESTINATION ${QZ_COM_SYSKIND})
  qz_com_register_dll(${target})
  set_property(GLOBAL APPEND PROPERTY QZ_COM_COMPONENT_DLLS "$<TARGET_FILE:${target}>")
endfunction()

# The distribution root: register.cmd / unregister.cmd for both bitnesses and
# the integrator's README, with Windows line ends. Both Windows builds install
# the same files beside their win32/ or win64/ folder.
function(_qz_com_dist_files)
  set(src ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../frame/com/resources/dist)
  set(out ${PROJECT_BINARY_DIR}/dist)
  set(QZ_CMD_TITLE "Registers the QZ device drivers, 32-bit and 64-bit.")
  set(QZ_REGSVR_OPTION "")
  set(QZ_CMD_DONE "registered")
  configure_file(${src}/regsvr.cmd.in ${out}/register.cmd @ONLY NEWLINE_STYLE CRLF)
  set(QZ_CMD_TITLE "Removes the registration of the QZ device drivers, 32-bit and 64-bit.")
  set(QZ_REGSVR_OPTION "/u")
  set(QZ_CMD_DONE "unregistered")
  configure_file(${src}/regsvr.cmd.in ${out}/unregister.cmd @ONLY NEWLINE_STYLE CRLF)
  configure_file(${src}/README.txt ${out}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${out}/register.cmd ${out}/unregister.cmd ${out}/README.txt DESTINATION .)
endfunction()
_qz_com_dist_files()
