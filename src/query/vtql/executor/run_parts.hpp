// Work split into parts that run side by side on the runtime's blocking pool.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "types/db_error.hpp"

namespace vetchdb::query::vtql::executor {

// Runs `work(p)` (a DbResult<void>) for every part p in [0, parts): all but the last on tasks of
// the blocking pool, the last on the caller's thread, which waits for all of them. The error is
// the first failing task's in part order, else the last part's; a task that could not be run
// gives "<what> join error: <reason>".
template <class Work>
base::Result<void, DbError> run_parts(unsigned parts, std::string_view what, const Work& work) {
    std::vector<runtime::JoinHandle<base::Result<void, DbError>>> tasks;
    for (unsigned p = 0; p + 1 < parts; ++p) tasks.push_back(runtime::spawn_blocking([&work, p] { return work(p); }));
    base::Result<void, DbError> last = work(parts - 1);
    std::optional<DbError> failed;
    for (auto& task : tasks) {
        auto joined = task.join();
        if (failed) continue;
        if (!joined) {
            failed = DbError::other(fmt::format("{} join error: {}", what, joined.error().to_string()));
        } else if (!*joined) {
            failed = std::move(*joined).error();
        }
    }
    if (failed) return base::fail(std::move(*failed));
    return last;
}

}  // namespace vetchdb::query::vtql::executor
