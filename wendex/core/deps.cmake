# The search executor's pool: oneTBB (under ThreadSanitizer plain threads stand in, as in tangle).
find_package(TBB REQUIRED)
if(NOT VETCH_SANITIZE STREQUAL "thread")
  target_link_libraries(wendex PRIVATE TBB::tbb)
endif()
