// Small helpers shared by the builder's sources (internal): errors, number texts, lower-casing
// and child lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "query/vtql/parser/parse_tree.hpp"
#include "types/db_error.hpp"

namespace vetchdb::query::vtql::parser::detail {

inline auto parse_failure(std::string message) {
    return base::fail(DbError::query_parse(std::move(message)));
}

// Decimal digits only (leading zeros allowed), at most 18446744073709551615.
std::optional<std::uint64_t> read_u64_digits(std::string_view text);
// An optional leading "+", then as read_u64_digits.
std::optional<std::uint64_t> read_u64_plus(std::string_view text);
// An optional leading "+" or "-", then decimal digits, within the signed 64-bit range.
std::optional<std::int64_t> read_i64(std::string_view text);
// A decimal float text such as "-0.50", correctly rounded; out-of-range magnitudes give
// infinity or zero as the correctly rounded conversion does.
std::optional<double> read_f64(std::string_view text);

std::string ascii_lower(std::string_view text);
// Full Unicode lower-case mapping (ICU, root locale).
std::string unicode_lower(std::string_view text);

}  // namespace vetchdb::query::vtql::parser::detail
