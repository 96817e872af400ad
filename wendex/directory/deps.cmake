# The directory folder computes file-footer checksums with zlib's CRC-32.
find_package(ZLIB REQUIRED)
target_link_libraries(wendex PUBLIC ZLIB::ZLIB)
