# Shared precompiled headers.
#
# Nearly every file of this tree starts by parsing the same large part of the standard library
# and fmt; for a typical file that parse is a third to a half of its compile time. Two precompiled
# headers hold it once per build: one for library code (position-independent) and one for the
# test programs (position-independent executables, with GoogleTest). GCC refuses a precompiled
# header built with other code-generation settings (-fpic against -fpie, target -m flags,
# sanitizers, -pthread), so each target reuses the one that matches its kind, and files compiled
# with their own -m flags skip it (SKIP_PRECOMPILE_HEADERS), as do targets that take compile
# flags from pkg-config.
#
# vetch_use_precompiled_headers(LIBRARIES|TESTS <targets...>) attaches the matching header to
# each C++ target: the top-level list file calls it for every library once all components are
# added, and vetch_add_tests for its test programs. Other programs (the tools) go without: the
# test header would hand them GoogleTest's macros.
option(VETCH_PCH "Share precompiled standard headers across targets" ON)

set(VETCH_PCH_COMMON_HEADERS
  <algorithm> <array> <atomic> <bit> <charconv> <chrono> <cmath> <compare> <condition_variable>
  <cstddef> <cstdint> <cstring> <deque> <expected> <functional> <limits> <map> <memory> <mutex>
  <optional> <set> <shared_mutex> <span> <string> <string_view> <tuple> <type_traits>
  <unordered_map> <unordered_set> <utility> <variant> <vector> <fmt/format.h>)
set(VETCH_PCH_TEST_HEADERS
  ${VETCH_PCH_COMMON_HEADERS} <cstdio> <cstdlib> <filesystem> <fstream> <random> <thread>
  <gtest/gtest.h> <gmock/gmock.h>)

if(VETCH_PCH)
  add_library(vetch_pch_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp)
  target_link_libraries(vetch_pch_lib PRIVATE fmt::fmt)
  target_precompile_headers(vetch_pch_lib PRIVATE ${VETCH_PCH_COMMON_HEADERS})
  if(VETCH_BUILD_TESTS)
    add_executable(vetch_pch_test ${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp
      ${CMAKE_CURRENT_LIST_DIR}/pch/main.cpp)
    target_link_libraries(vetch_pch_test PRIVATE fmt::fmt GTest::gtest GTest::gmock Threads::Threads)
    target_precompile_headers(vetch_pch_test PRIVATE ${VETCH_PCH_TEST_HEADERS})
  endif()
endif()

function(vetch_use_precompiled_headers kind)
  if(NOT VETCH_PCH)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(imported OR target MATCHES "^vetch_pch_")
      continue()
    endif()
    get_target_property(existing ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(existing)
      continue()
    endif()
    # pkg-config's compile flags (RE2's -pthread, say) would make GCC refuse the header.
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links MATCHES "PkgConfig::")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    # Only pure C++ targets: the shared headers exist for C++ alone.
    set(has_cxx FALSE)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\.c$")
        set(has_cxx FALSE)
        break()
      endif()
      if(src MATCHES "\\.(cpp|cc|cxx)$")
        set(has_cxx TRUE)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
        get_source_file_property(options ${path} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
        if(options MATCHES "(^|;)-m")
          set_source_files_properties(${path} TARGET_DIRECTORY ${target}
            PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endif()
    endforeach()
    if(NOT has_cxx)
      continue()
    endif()
    if(kind STREQUAL "LIBRARIES" AND type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      target_precompile_headers(${target} REUSE_FROM vetch_pch_lib)
    elseif(kind STREQUAL "TESTS" AND type STREQUAL "EXECUTABLE" AND TARGET vetch_pch_test)
      target_precompile_headers(${target} REUSE_FROM vetch_pch_test)
    endif()
  endforeach()
endfunction()

# Every build-system target defined under `dir` and its subdirectories.
function(vetch_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vetch_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
