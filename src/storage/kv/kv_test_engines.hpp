// Test support: the KvEngine implementations that the storage suites run over. A suite
// instantiated with all_engine_factories() runs once per implementation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "storage/kv/memory_engine.hpp"

namespace vetchdb::storage {

struct EngineFactory {
    std::string name;
    std::function<KvEngineHandle()> make;
};

inline std::vector<EngineFactory> all_engine_factories() {
    return {
        {"Memory", [] { return KvEngineHandle(MemoryEngine::create()); }},
    };
}

}  // namespace vetchdb::storage
