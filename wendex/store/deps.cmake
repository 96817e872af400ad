# The document store compresses its blocks with LZ4 (raw block format, no frame).
find_library(LZ4_LIB lz4 REQUIRED)
find_path(LZ4_INCLUDE_DIR lz4.h REQUIRED)
target_include_directories(wendex PRIVATE ${LZ4_INCLUDE_DIR})
target_link_libraries(wendex PUBLIC ${LZ4_LIB})
