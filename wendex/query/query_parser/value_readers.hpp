// Readers of typed values from query text, shared by the literal and bound construction of the
// query parser. Each takes the text unchanged (no trimming, no analysis) and gives the value or
// the parse error that the parser wraps into its QueryParserError.
//
//   read_u64      [+]digits                          Empty / InvalidDigit / PosOverflow
//   read_i64      [+|-]digits                        ... / NegOverflow
//   read_f64      decimal float, inf/infinity/nan in any case
//   read_bool     exactly "true" or "false"
//   read_date     RFC 3339 date-time with Z or a numeric offset, within the DateTime range
//   read_ip_addr  dotted IPv4 (held IPv4-mapped) or standard IPv6 text, nothing around it
//   read_base64   standard alphabet, canonical '=' padding required, no stray trailing bits
// All are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/datetime.hpp"
#include "wendex/query/query_parser/query_parser_error.hpp"
#include "wendex/schema/term.hpp"

namespace wendex::query_parser {

base::Result<std::uint64_t, IntErrorKind> read_u64(std::string_view text);
base::Result<std::int64_t, IntErrorKind> read_i64(std::string_view text);
base::Result<double, FloatErrorKind> read_f64(std::string_view text);
std::optional<bool> read_bool(std::string_view text);
std::optional<DateTime> read_date(std::string_view text);
std::optional<Ipv6Addr> read_ip_addr(std::string_view text);
base::Result<std::vector<std::uint8_t>, Base64Error> read_base64(std::string_view text);

}  // namespace wendex::query_parser
