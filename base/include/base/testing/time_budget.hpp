// Time budgets of the tests that guard against superlinear time: a sanitizer build runs the same
// work several times slower, so its budgets are that much larger (still far below the time the
// superlinear road took). ThreadSanitizer, which shadows every access, slows the reasoner's pair
// tables about 12 times (2,500-class chain: 1.25 s plain, 15 s under it at load 15; 74 s at load
// 35), so its factor is larger than AddressSanitizer's.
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
