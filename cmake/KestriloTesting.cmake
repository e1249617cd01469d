# kestrilo_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
#
# One GoogleTest executable, every test case registered with ctest. The label "unit" marks
# suites that need no display, network namespace or server of their own; `make test` runs them
# from the sanitizer build only, so they are left out of `all` and built by the aggregate target
# `unit-tests` (`make build` builds it too). Every test executable joins `all-tests`.
if(KESTRILO_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # No GoogleTest for the target system is installed: build it from Debian's sources. The
    # test programs are then run by their suite (under Wine), not by ctest.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
    include(GoogleTest)
  endif()
  if(NOT TARGET all-tests)
    add_custom_target(all-tests)
    add_custom_target(unit-tests)
  endif()
endif()

function(kestrilo_add_test name)
  if(NOT KESTRILO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kestrilo_target_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    add_dependencies(all-tests ${name})
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(all-tests ${name})
  if("unit" IN_LIST ARG_LABELS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    add_dependencies(unit-tests ${name})
  endif()
endfunction()
