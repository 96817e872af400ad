// Work split into parts that run side by side on the runtime's blocking pool.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "types/db_error.hpp"

namespace vetchdb::query::vtql::executor {

// The threads a large scan is read on: the processors this process may run on (its affinity
// mask: taskset, a container's limit), at most 8 (the scans split their trees into 16 ranges,
// and a thread that loses its processor for a while should leave ranges for the others). Read
// once.
unsigned part_threads();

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

// Runs `work(range, thread)` (a DbResult<void>) for every range in [0, ranges) on `threads`
// threads (all but one on tasks of the blocking pool, one on the caller's), each taking the next
// range not yet taken, so a thread that loses its processor for a while holds up less than a
// fixed share would; `thread` is in [0, threads), one per thread. After a failure no further
// range is taken. The error is the first failing range's, in range order; a task that could not
// be run gives "<what> join error: <reason>".
template <class Work>
base::Result<void, DbError> run_ranges(unsigned ranges, unsigned threads, std::string_view what, const Work& work) {
    threads = std::max(1u, std::min(threads, ranges));
    std::vector<std::optional<DbError>> failures(ranges);
    std::atomic<unsigned> next{0};
    std::atomic<bool> failed{false};
    const auto run = [&](unsigned thread) {
        for (unsigned range = next++; range < ranges && !failed; range = next++) {
            auto done = work(range, thread);
            if (!done) {
                failures[range] = std::move(done).error();
                failed = true;
            }
        }
    };
    std::vector<runtime::JoinHandle<void>> tasks;
    for (unsigned t = 1; t < threads; ++t) tasks.push_back(runtime::spawn_blocking([&run, t] { run(t); }));
    run(0);
    std::optional<DbError> join_failure;
    for (auto& task : tasks) {
        auto joined = task.join();
        if (!joined && !join_failure) {
            join_failure = DbError::other(fmt::format("{} join error: {}", what, joined.error().to_string()));
        }
    }
    for (auto& failure : failures) {
        if (failure) return base::fail(std::move(*failure));
    }
    if (join_failure) return base::fail(std::move(*join_failure));
    return {};
}

}  // namespace vetchdb::query::vtql::executor
