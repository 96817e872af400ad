// Human-readable byte counts, used in error texts about memory limits: below 1000 "999 B",
// otherwise the count divided by the largest of 10^3..10^15 not above it with two decimals and
// "KB", "MB", "GB", "TB" or "PB" ("1.50 MB"; 999,999 -> "1000.00 KB").
#pragma once

#include <cstdint>
#include <string>

namespace wendex {

std::string format_byte_count(std::uint64_t bytes);

}  // namespace wendex
