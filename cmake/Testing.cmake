# balsa_add_test(name SOURCES a.cc ... LIBS lib ... [LABELS l ...])
# Builds one GoogleTest binary and registers its cases with CTest. Without
# BALSA_TESTS nothing is registered (and GoogleTest need not be installed).
if(BALSA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(balsa_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BALSA_TESTS)
    # Still defined, as lines of its folder may refer to it, but neither
    # built by default nor registered.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
