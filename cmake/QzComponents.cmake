# qz_component(IDENTITY <C++ name> HEADER <header>)
#   Called once by each component folder of QZ_COMPONENTS: the identity (a
#   ComponentIdentity) that <header>, relative to the source root, declares.
#   components/ lists them in the order of QZ_COMPONENTS for the tools and
#   tests that walk every component (qz_components, components/Components.h).
function(qz_component)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "IDENTITY;HEADER" "")
  foreach(arg IDENTITY HEADER)
    if(NOT ARG_${arg})
      message(FATAL_ERROR "qz_component: ${arg} is required")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QZ_COMPONENT_HEADERS ${ARG_HEADER})
  set_property(GLOBAL APPEND PROPERTY QZ_COMPONENT_IDENTITIES ${ARG_IDENTITY})
endfunction()
