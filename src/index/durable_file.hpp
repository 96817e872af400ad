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

// Replaces "<dir>/<name>" with `bytes` so that a crash leaves the old or the new file whole: the
// bytes go to "<dir>/<name>.tmp" (a symbolic link there is not followed), which is fsynced and
// renamed over the file; then `dir` is fsynced. A failed step removes the temporary file.
base::Result<void, int> replace_file_durably(const std::filesystem::path& dir, std::string_view name,
                                             std::span<const std::uint8_t> bytes);

}  // namespace vetchdb::index
