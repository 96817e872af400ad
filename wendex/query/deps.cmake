# SQLite FTS5 (Debian's libsqlite3-dev) is the independent oracle of the exact-phrase test
# (query/tests/phrase_fts5_test.cpp); the library itself needs nothing here. The test program is
# made after this file is read, so its link is added at the end of the directory.
if(VETCH_BUILD_TESTS)
  find_library(SQLITE3_LIBRARY sqlite3 REQUIRED)
  find_path(SQLITE3_INCLUDE_DIR sqlite3.h REQUIRED)
  function(wendex_query_link_sqlite)
    if(TARGET wendex_query_tests_phrase_fts5_test)
      target_include_directories(wendex_query_tests_phrase_fts5_test PRIVATE ${SQLITE3_INCLUDE_DIR})
      target_link_libraries(wendex_query_tests_phrase_fts5_test PRIVATE ${SQLITE3_LIBRARY})
    endif()
  endfunction()
  cmake_language(DEFER CALL wendex_query_link_sqlite)
endif()
