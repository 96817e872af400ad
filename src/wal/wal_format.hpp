// The write-ahead log's file names and frame layout (described in FORMAT.md beside this file).
//
// Pure helpers, safe from any thread. The scan that reads frames back lives in wal.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/uuid.hpp"

namespace vetchdb::wal {

// Name of the log inside a database directory.
inline constexpr std::string_view kWalFileName = "vetch.wal";
// An in-memory database's log is "vetch--<uuid>.wal" in the system's temporary directory.
inline constexpr std::string_view kMemoryWalPrefix = "vetch--";
inline constexpr std::string_view kMemoryWalSuffix = ".wal";

// Width of the little-endian payload length in front of every payload.
inline constexpr std::size_t kFrameLengthBytes = 8;

// <database directory>/vetch.wal
std::filesystem::path wal_path_in_directory(const std::filesystem::path& database_dir);
// <temp_dir>/vetch--<id in hyphenated form>.wal
std::filesystem::path memory_wal_path(const std::filesystem::path& temp_dir, const base::Uuid& id);


// Appends one frame whose payload `write(out)` appends to `out` in place; the length field is
// filled in afterwards. When `write` fails, `out` is cut back to where it was and its error
// returned.
template <class Write>
auto append_frame_in_place(std::string& out, Write&& write) -> decltype(write(out)) {
    const std::size_t start = out.size();
    out.append(kFrameLengthBytes, '\0');
    auto written = write(out);
    if (!written) {
        out.resize(start);
        return written;
    }
    const std::uint64_t length = out.size() - start - kFrameLengthBytes;
    for (std::size_t i = 0; i < kFrameLengthBytes; ++i) out[start + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return written;
}

// Decodes a frame's length field; `eight` points at kFrameLengthBytes bytes.
std::uint64_t decode_frame_length(const unsigned char* eight);

}  // namespace vetchdb::wal
