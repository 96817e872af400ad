// Dropping a large structure (maps or vectors of many small buffers) costs a free per buffer;
// a caller that answers someone can hand it to a thread of its own instead.
#pragma once

#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/thread.hpp"

namespace base {

// Structures of at least this many entries are worth a thread of their own.
inline constexpr std::size_t kFreeAsideFrom = 16384;

// Moves `doomed` to a detached thread named "vetchdb-free" that drops them. Where no thread can
// start (or there is no memory for one) they are dropped here, before this returns.
template <class... T>
void free_aside(T&&... doomed) {
    try {
        start_thread([... gone = std::forward<T>(doomed)]() mutable {
            set_current_thread_name("vetchdb-free");
            (void)std::tuple<std::remove_cvref_t<T>...>(std::move(gone)...);
        }).detach();
    } catch (const std::system_error&) {
        // The closure that failed to start, and what it held, have been freed here.
    } catch (const std::bad_alloc&) {
        // No memory for the thread's state: freed here as well.
    }
}

}  // namespace base
