# libFuzzer drivers for the mutation fuzz targets (clang only; scripts/fuzz.sh configures a build
# with them and runs them under AddressSanitizer and UndefinedBehaviorSanitizer).
#
# vetch_add_fuzzer(NAME <name> HEADER <support header> NS <namespace> LIBS <targets...>)
#   Builds "fuzz_<name>": base/testing/libfuzzer_main.cpp around the header's fuzz_input() and
#   fuzz_seeds() in <namespace>. Nothing is built unless VETCH_LIBFUZZER is on.
option(VETCH_LIBFUZZER "Build the libFuzzer drivers of the fuzz targets (clang)" OFF)

if(VETCH_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VETCH_LIBFUZZER needs clang")
  endif()
  # Every library gets the coverage instrumentation libFuzzer steers by. libstdc++ 12 guards
  # std::expected behind the concepts level that clang 16 implements but does not announce, and
  # clang 16 leaves sized deallocation off unless asked.
  add_compile_options(-fsanitize=fuzzer-no-link -fsized-deallocation -D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

function(vetch_add_fuzzer)
  if(NOT VETCH_LIBFUZZER OR NOT VETCH_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;HEADER;NS" "LIBS" ${ARGN})
  set(target fuzz_${ARG_NAME})
  add_executable(${target} ${PROJECT_SOURCE_DIR}/base/testing/libfuzzer_main.cpp)
  target_compile_definitions(${target} PRIVATE VETCH_FUZZ_HEADER="${ARG_HEADER}" VETCH_FUZZ_NS=${ARG_NS})
  get_filename_component(header_dir ${ARG_HEADER} DIRECTORY)
  target_include_directories(${target} PRIVATE ${header_dir})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest Threads::Threads)
endfunction()
