// The run frame's non-template parts: the test hook and the join-failure text.
#include "algorithms/run.hpp"

#include <memory>
#include <mutex>

namespace vetchdb::algorithms {

namespace {
std::mutex g_hook_mutex;
std::shared_ptr<const TaskHook> g_hook;
}  // namespace

void set_task_hook_for_testing(TaskHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = hook ? std::make_shared<const TaskHook>(std::move(hook)) : nullptr;
}

namespace detail {

void call_task_hook(std::string_view algorithm) {
    std::shared_ptr<const TaskHook> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) (*hook)(algorithm);
}

std::string join_failure_text(std::string_view join_label, const runtime::JoinError& error) {
    return fmt::format("{} join error: {}", join_label, error.to_string());
}

}  // namespace detail
}  // namespace vetchdb::algorithms
