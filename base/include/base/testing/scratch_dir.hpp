// For tests: a fresh directory under the system's temporary directory (TMPDIR), with a name no
// other run can hold at the same time, removed with its content when the object goes.
//
// A test's child process that ends without running destructors (a death test's statement, a
// forked writer) ends through end_child, which first removes the directories that process made
// itself; the copies a forked child has of its parent's stay for the parent to remove.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace base::testing {

namespace detail {
struct MadeDirs {
    std::mutex mu;
    std::vector<std::pair<pid_t, std::filesystem::path>> dirs;
};
inline MadeDirs& made_dirs() {
    static MadeDirs* made = new MadeDirs();  // outlives every static ScratchDir
    return *made;
}
}  // namespace detail

class ScratchDir {
public:
    explicit ScratchDir(std::string_view prefix = "vetch-test-") {
        std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::filesystem::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
        path_ = std::move(pattern);
        auto& made = detail::made_dirs();
        std::lock_guard lock(made.mu);
        made.dirs.emplace_back(::getpid(), path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        auto& made = detail::made_dirs();
        std::lock_guard lock(made.mu);
        std::erase_if(made.dirs, [&](const auto& dir) { return dir.second == path_; });
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Ends the calling child process with `code`, without destructors, after removing the scratch
// directories it made itself.
[[noreturn]] inline void end_child(int code) {
    // No lock: a forked child has one thread, and the lock may have been held by another of its
    // parent's at the fork.
    std::error_code ignored;
    for (const auto& [pid, dir] : detail::made_dirs().dirs)
        if (pid == ::getpid()) std::filesystem::remove_all(dir, ignored);
    std::_Exit(code);
}

}  // namespace base::testing
