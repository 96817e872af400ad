# Test registration shared by every library.
#
# vetch_add_tests(DIR <dir> LIBS <targets...> [LABELS <labels...>])
#   Builds one GoogleTest executable per "*_test.cpp" in DIR and registers its cases with CTest.
#   Files named "*_slow_test.cpp" carry the label "slow" (the default suite runs "ctest -LE slow").
#   Every test runs with its own working directory under the build tree.
# The slow-label programs (stress, crash loops, fuzzing) are left out of builds that will not run
# them: the default test run builds without them (scripts/test.sh), which saves a sixth of the
# test programs' compile time.
option(VETCH_BUILD_SLOW_TESTS "Build the test programs of the slow label" ON)

if(VETCH_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(vetch_add_tests)
  if(NOT VETCH_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LIBS;LABELS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    if(name MATCHES "_slow_test$" AND NOT VETCH_BUILD_SLOW_TESTS)
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${ARG_DIR})
    string(REPLACE "/" "_" prefix ${rel})
    set(target "${prefix}_${name}")
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
    vetch_use_precompiled_headers(TESTS ${target})
    set(labels ${ARG_LABELS})
    # A hung fast test fails within minutes; slow stress and fuzz runs get an hour. Under
    # ThreadSanitizer a program runs five to fifteen times slower, so its fast tests get longer.
    set(timeout 300)
    if(VETCH_SANITIZE STREQUAL "thread")
      set(timeout 1200)
    endif()
    if(name MATCHES "_slow_test$")
      list(APPEND labels slow)
      set(timeout 3600)
    endif()
    if(NOT labels)
      set(labels fast)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
  endforeach()
endfunction()
