// File names and frame encoding of the write-ahead log.
#include "wal/wal_format.hpp"

namespace vetchdb::wal {

std::filesystem::path wal_path_in_directory(const std::filesystem::path& database_dir) {
    return database_dir / std::string(kWalFileName);
}

// The id in the name keeps the logs of different in-memory databases apart in one temporary
// directory.
std::filesystem::path memory_wal_path(const std::filesystem::path& temp_dir, const base::Uuid& id) {
    std::string name(kMemoryWalPrefix);
    name += id.to_string();
    name += kMemoryWalSuffix;
    return temp_dir / name;
}

std::uint64_t decode_frame_length(const unsigned char* eight) {
    std::uint64_t length = 0;
    // Widened before the shift, since a promoted int cannot be shifted by up to 56 bits; bytes 2C
    // 01 and six zeros give 44 + 256 = 300.
    for (std::size_t i = 0; i < kFrameLengthBytes; ++i) length |= static_cast<std::uint64_t>(eight[i]) << (8 * i);
    return length;
}

}  // namespace vetchdb::wal
