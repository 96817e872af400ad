// The engine version that file footers carry, and the range of index format versions this
// engine reads. The engine's own Version is a compile-time constant (so its "first use"
// initialisation is trivially thread-safe).
#pragma once

#include <cstdint>

namespace wendex {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::uint32_t index_format_version = 0;

    friend bool operator==(const Version&, const Version&) = default;
};

inline constexpr std::uint32_t kIndexFormatVersion = 7;
inline constexpr std::uint32_t kOldestSupportedIndexFormatVersion = 4;

// This engine's version: 0.26.1, index format 7.
inline constexpr Version version() { return Version{0, 26, 1, kIndexFormatVersion}; }

}  // namespace wendex
