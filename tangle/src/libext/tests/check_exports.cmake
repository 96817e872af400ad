# Checks the dynamic symbol table of the module's shared object: exactly the Python entry
# point, the logger installer and the 63 functions of the vector index's C interface are
# defined there, nothing else.  cmake -DMODULE=<path> -DNM=<nm> -P check_exports.cmake
set(expected
  PyInit_vetchdb tangle_init_logger
  init_hnsw_f32 init_hnsw_i32 init_hnsw_u16 init_hnsw_u32 init_hnsw_u8
  new_hnsw_f32 new_hnsw_u16
  init_hnsw_ptrdist_f32 init_hnsw_ptrdist_i32 init_hnsw_ptrdist_u16 init_hnsw_ptrdist_u32
  init_hnsw_ptrdist_u8
  insert_f32 insert_i32 insert_u16 insert_u32 insert_u8
  parallel_insert_f32 parallel_insert_i32 parallel_insert_u16 parallel_insert_u32
  parallel_insert_u8
  search_neighbours_f32 search_neighbours_i32 search_neighbours_u16 search_neighbours_u32
  search_neighbours_u8
  parallel_search_neighbours_f32 parallel_search_neighbours_i32
  parallel_search_neighbours_u16 parallel_search_neighbours_u32 parallel_search_neighbours_u8
  drop_hnsw_f32 drop_hnsw_u16
  file_dump_f32 file_dump_i32 file_dump_u16 file_dump_u32 file_dump_u8
  get_hnswio load_hnsw_description
  load_hnswdump_f32_DistL1 load_hnswdump_f32_DistL2 load_hnswdump_f32_DistDot
  load_hnswdump_f32_DistJeffreys load_hnswdump_f32_DistJensenShannon
  load_hnswdump_f32_DistCosine
  load_hnswdump_i32_DistL1 load_hnswdump_i32_DistL2 load_hnswdump_i32_DistHamming
  load_hnswdump_u16_DistL1 load_hnswdump_u16_DistL2 load_hnswdump_u16_DistHamming
  load_hnswdump_u16_DistLevenshtein
  load_hnswdump_u32_DistL1 load_hnswdump_u32_DistL2 load_hnswdump_u32_DistHamming
  load_hnswdump_u32_DistJaccard
  load_hnswdump_u8_DistL1 load_hnswdump_u8_DistL2 load_hnswdump_u8_DistHamming
  load_hnswdump_u8_DistJaccard
  load_hnswdump_NoData_DistNoDist)
list(LENGTH expected n)
if(NOT n EQUAL 65)
  message(FATAL_ERROR "the table holds ${n} names, not 65")
endif()

# Only global and weak symbols: an optimised link may leave a few local ones in the dynamic
# table, which nothing outside the object can bind to.
execute_process(COMMAND ${NM} -D --extern-only --defined-only ${MODULE}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  # "<address> <kind> <name>"
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()

set(missing ${expected})
list(REMOVE_ITEM missing ${found})
set(extra ${found})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "exported symbols differ\n  missing: ${missing}\n  unexpected: ${extra}")
endif()
list(LENGTH found count)
if(NOT count EQUAL 65)
  message(FATAL_ERROR "${count} defined dynamic symbols, expected 65 (a name listed twice?)")
endif()
message(STATUS "exactly the 65 expected symbols are exported")
