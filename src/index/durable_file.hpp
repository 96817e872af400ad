// Whole-file reads and durable whole-file replacement for the index directory's small files
// (the catalogue "metadata.bin", each full-text index's "analyzer.json"). Errors are errno values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vetchdb::index {

// The whole content of `path`; ENOENT when it does not exist.
base::Result<std::vector<std::uint8_t>, int> read_whole_file(const std::filesystem::path& path);

// Where replace_file_durably puts the bytes before the rename. `Fixed` is "<dir>/<name>.tmp" (a
// symbolic link there is not followed): for the database's own files, whose writers take turns,
// so a temporary file left by a crash is reused by the next write. `Unique` is a file of its own
// (base::create_temp_file): for a path the caller chose, which other threads or processes may
// write at the same time and beside which a "<name>.tmp" may be someone else's.
enum class TempName { Fixed, Unique };

// Replaces "<dir>/<name>" with `bytes` so that a crash leaves the old or the new file whole: the
// bytes go to a temporary file in `dir` (`temp`), which is fsynced and renamed over the file;
// then `dir` is fsynced. A failed step removes the temporary file.
base::Result<void, int> replace_file_durably(const std::filesystem::path& dir, std::string_view name,
                                             std::span<const std::uint8_t> bytes, TempName temp = TempName::Fixed);

}  // namespace vetchdb::index
