// Test support of the opening and recovery suites: scratch directories, fixed ids, opening a
// directory with the default engine and profile, and reading a numeric catalog meta.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "graph/open.hpp"

namespace vetchdb::open_testing {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/vetch-open-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// A fixed id: `tag` in the first byte, `n` big-endian in the last four.
inline Uuid id_of(std::uint32_t n, std::uint8_t tag = 0x10) {
    Uuid id;
    id.bytes[0] = tag;
    for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
}

inline DbResult<Graph> open_dir(const fs::path& dir) {
    return Graph::open(dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
}

inline std::uint64_t meta(const Graph& graph, std::string_view name) {
    return storage::Storage::get_meta_u64(graph->storage->catalog(), name).value().value_or(0);
}

}  // namespace vetchdb::open_testing
