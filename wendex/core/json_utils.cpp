// JSON base terms and typed JSON terms from query text.
#include "wendex/core/json_utils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "wendex/common/fault.hpp"
#include "wendex/common/json_path.hpp"
#include "wendex/query/query_parser/value_readers.hpp"

namespace wendex {

Term json_path_term(Field field, std::string_view sub_path, bool expand_dots) {
    JsonPathWriter writer(expand_dots);
    for (const std::string& segment : json_path::split_json_path(sub_path)) writer.push(segment);
    return Term::json_base(field, writer.as_str());
}

std::optional<Term> json_typed_term(const Term& base, std::string_view text, bool truncate_dates) {
    // A base term ends with the path end byte. The path itself may hold a 0x00 byte (a key of
    // the query text can hold any byte), so the end byte is looked for at the end, not as the
    // first 0x00 of the value bytes.
    const auto value = base.value_bytes();
    if (base.type_code() != ValueType::Json) fault("expecting a Term with a json type and json path");
    if (value.empty() || value.back() != 0x00) {
        const bool has_path_end = std::find(value.begin(), value.end(), std::uint8_t{0}) != value.end();
        fault(has_path_end ? "JSON value bytes should be empty"
                           : "expecting a Term with a json type and json path");
    }

    Term term = base;
    auto append = [&](ValueType type, const std::array<std::uint8_t, 8>& bytes) {
        term.append_json_value(type, bytes);
        return term;
    };
    using namespace query_parser;
    if (auto date = read_date(text)) {
        const std::int64_t nanos = truncate_dates ? date_term_nanos(*date) : date->timestamp_nanos();
        return append(ValueType::Date, encode_i64_term(nanos));
    }
    if (auto i = read_i64(text)) return append(ValueType::I64, encode_i64_term(*i));
    if (auto u = read_u64(text)) return append(ValueType::U64, encode_u64_term(*u));
    if (auto f = read_f64(text)) {
        const double v = *f;
        constexpr double kTwo63 = 9223372036854775808.0;
        constexpr double kTwo64 = 18446744073709551616.0;
        const bool integral = std::isfinite(v) && std::trunc(v) == v;
        // Exact integers only: 2^63 and 2^64 would saturate onto 2^63 - 1 and 2^64 - 1 (another
        // value), so they stay floats, as the indexer keeps them.
        if (integral && v >= -kTwo63 && v < kTwo63) {
            return append(ValueType::I64, encode_i64_term(static_cast<std::int64_t>(v)));
        }
        if (integral && v > kTwo63 && v < kTwo64) {
            return append(ValueType::U64, encode_u64_term(static_cast<std::uint64_t>(v)));
        }
        return append(ValueType::F64, encode_f64_term(v));
    }
    if (auto b = read_bool(text)) return append(ValueType::Bool, encode_u64_term(*b ? 1 : 0));
    return std::nullopt;
}

}  // namespace wendex
