// The columnar (".fast") file as a whole, one home for its constants:
//   column data (every column's bytes, in directory-key order, from offset 0)
//   column directory: a sorted-string table, key = name | 0x00 | type code, value = [start, end)
//   footer (20 bytes, LE): u64 directory length | u32 rows | u32 format version (1 or 2; 2 is
//   written) | u32 magic 0x42777102 (bytes 02 71 77 42)
// One column (its directory range), n bytes:
//   numerical / 128-bit: column index [0, L) | values [L, n-4) | u32 L
//   dictionary (Bytes, Str): sstable of terms [0, D) | ordinal column (numerical) | u32 D
// Format versions differ only in the multivalued column index (see column_index.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace wendex::columnar {

inline constexpr std::uint32_t kColumnarMagic = 0x42777102;
inline constexpr std::uint32_t kCurrentFormatVersion = 2;
inline constexpr std::size_t kColumnarFooterLen = 20;

enum class ColumnType : std::uint8_t {
    I64 = 0, U64 = 1, F64 = 2, Bytes = 3, Str = 4, Bool = 5, IpAddr = 6, DateTime = 7,
};
enum class ColumnTypeCategory : std::uint8_t {
    Numerical = 0, Bytes = 1, Str = 2, Bool = 3, IpAddr = 4, DateTime = 5,
};
enum class NumericalType : std::uint8_t { I64 = 0, U64 = 1, F64 = 2 };

inline std::optional<ColumnType> column_type_from_code(std::uint8_t code) {
    if (code > 7) return std::nullopt;
    return static_cast<ColumnType>(code);
}

inline std::string_view column_type_name(ColumnType t) {
    constexpr std::string_view names[] = {"I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime"};
    return names[static_cast<int>(t)];
}

inline ColumnTypeCategory category_of(ColumnType t) {
    switch (t) {
        case ColumnType::I64:
        case ColumnType::U64:
        case ColumnType::F64: return ColumnTypeCategory::Numerical;
        case ColumnType::Bytes: return ColumnTypeCategory::Bytes;
        case ColumnType::Str: return ColumnTypeCategory::Str;
        case ColumnType::Bool: return ColumnTypeCategory::Bool;
        case ColumnType::IpAddr: return ColumnTypeCategory::IpAddr;
        case ColumnType::DateTime: return ColumnTypeCategory::DateTime;
    }
    return ColumnTypeCategory::Numerical;
}

inline ColumnType to_column_type(NumericalType t) { return static_cast<ColumnType>(t); }

}  // namespace wendex::columnar
