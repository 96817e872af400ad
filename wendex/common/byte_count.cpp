// Byte-count display.
#include "wendex/common/byte_count.hpp"

#include <fmt/format.h>

namespace wendex {

// Scans a table of decimal units from the largest down and prints the count in the first unit it
// reaches, or as plain bytes if it reaches none.
std::string format_byte_count(std::uint64_t bytes) {
    struct Unit {
        std::uint64_t threshold;
        const char* suffix;
    };
    // Entries must stay in descending order, because the loop returns at the first threshold
    // reached: 1,500,000 passes over GB and stops at MB.
    static constexpr Unit kUnits[] = {{1'000'000'000'000'000ULL, "PB"},
                                      {1'000'000'000'000ULL, "TB"},
                                      {1'000'000'000ULL, "GB"},
                                      {1'000'000ULL, "MB"},
                                      {1'000ULL, "KB"}};
    for (const Unit& unit : kUnits) {
        if (bytes >= unit.threshold) {
            return fmt::format("{:.2f} {}",
                               static_cast<double>(bytes) / static_cast<double>(unit.threshold),
                               unit.suffix);
        }
    }
    return fmt::format("{} B", bytes);
}

}  // namespace wendex
