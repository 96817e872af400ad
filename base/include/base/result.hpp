// Result type of every fallible operation in the tree: a value or an error, never an exception.
#pragma once

#include <expected>
#include <utility>

namespace base {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

// Shorthand for returning an error from a function whose result type is Result<T, E>.
template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace base

// Evaluates a Result expression; on error returns the error from the enclosing function,
// otherwise yields the value. Usage: auto v = TRY(read_u32(view));
#define VETCH_TRY_CONCAT_(a, b) a##b
#define VETCH_TRY_NAME_(line) VETCH_TRY_CONCAT_(vetch_try_result_, line)
#define TRY(...)                                                                  \
    ({                                                                            \
        auto&& VETCH_TRY_NAME_(__LINE__) = (__VA_ARGS__);                         \
        if (!VETCH_TRY_NAME_(__LINE__)) [[unlikely]]                              \
            return ::std::unexpected(std::move(VETCH_TRY_NAME_(__LINE__)).error()); \
        std::move(VETCH_TRY_NAME_(__LINE__)).value();                             \
    })
