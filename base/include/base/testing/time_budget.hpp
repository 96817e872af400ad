// How much slower a sanitizer build runs the same work, for the tests that scale their work by
// it and for the time budgets of slow-label tests (a fast test never times itself: it bounds a
// count of the work done). ThreadSanitizer, which shadows every access, slows table-heavy code
// about 12 times, so its factor is larger than AddressSanitizer's.
#pragma once

#include <chrono>

namespace base::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 20;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 5;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

template <class Rep, class Period>
constexpr auto time_budget(std::chrono::duration<Rep, Period> budget) {
    return budget * kSanitizerSlowdown;
}

}  // namespace base::testing
