// Test support: the KvEngine implementations that the storage suites run over. A suite
// instantiated with all_engine_factories() runs once per implementation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "storage/kv/memory_engine.hpp"
#ifdef VETCH_KV_HAVE_KILN
#include "kiln/config.hpp"
#include "storage/kv/kiln/kiln_engine.hpp"
#endif

namespace vetchdb::storage {

struct EngineFactory {
    std::string name;
    std::function<KvEngineHandle()> make;
};

#ifdef VETCH_KV_HAVE_KILN
// A temporary kiln database (removed when the engine goes) with a small segment size, so tests
// cross segment boundaries.
inline KvEngineHandle make_temporary_kiln() {
    auto db = kiln::Db::open(kiln::Config().temporary(true).segment_size(64 * 1024));
    if (!db) throw std::runtime_error("opening a temporary kiln database failed: " + db.error().to_string());
    return std::make_shared<KilnEngine>(std::move(*db));
}
#endif

inline std::vector<EngineFactory> all_engine_factories() {
    return {
        {"Memory", [] { return KvEngineHandle(MemoryEngine::create()); }},
#ifdef VETCH_KV_HAVE_KILN
        {"Kiln", make_temporary_kiln},
#endif
    };
}

}  // namespace vetchdb::storage
