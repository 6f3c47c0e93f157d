# qz_test(name sources...): one GoogleTest program, each case registered with CTest.
if(WIN32 OR QZ_CORE_ONLY)
  # The Windows builds and the core-only builds for another ABI compile
  # GoogleTest from Debian's sources with their own compiler and offer it
  # under the names the native package uses.
  include(cmake/QzGTestMingw.cmake)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# When the test programs are listed: POST_BUILD (as each is built) or
# PRE_TEST (when CTest runs, so that building them runs none).
set(QZ_TEST_DISCOVERY POST_BUILD CACHE STRING "When gtest_discover_tests lists the tests")

function(qz_test name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE qz_link qz_sim qz_warnings GTest::gtest GTest::gtest_main)
  # Discovery runs each program once; under Wine on a loaded machine the first
  # start of the prefix can take most of a minute.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 180 DISCOVERY_MODE ${QZ_TEST_DISCOVERY})
endfunction()
