# qz_test(name sources...): one GoogleTest program, each case registered with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)

function(qz_test name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE qz_link qz_sim qz_warnings GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
endfunction()
