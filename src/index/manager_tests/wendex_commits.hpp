// Test support: counts the full-text writer's commits from the engine's own log record of each
// ("committing {stamp}"), which every commit makes whatever its caller.
#pragma once

#include <algorithm>
#include <cstddef>

#include "base/log.hpp"

namespace vetchdb {

// The commits made by full-text writers of this process while `capture` was alive.
inline std::size_t wendex_commits(const base::log::CaptureSink& capture) {
    const auto records = capture.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const base::log::CapturedRecord& r) {
        return r.target == "wendex::indexer::prepared_commit";
    }));
}

}  // namespace vetchdb
