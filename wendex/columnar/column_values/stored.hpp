// Order-preserving stored forms of column values: every value a column holds is stored as a u64
// (u128 for IP addresses) whose unsigned order is the order of the values.
//   U64 identity | I64, DateTime: flip the top bit | F64: sign clear -> flip the top bit, sign
//   set -> flip all bits | Bool 0/1 (any non-zero reads true) | RowId zero-extended (low 32
//   bits read back) | IpAddr: the 16 octets as a big-endian u128.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace wendex::columnar {

using u128 = unsigned __int128;
using RowId = std::uint32_t;

// An IPv6 address as its 16 octets in network order.
using Ipv6Addr = std::array<std::uint8_t, 16>;

// A timestamp in nanoseconds (signed); its own type so that it gets its own stored form.
struct DateTime {
    std::int64_t nanos = 0;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

template <class T>
struct Stored;

template <>
struct Stored<std::uint64_t> {
    static std::uint64_t to(std::uint64_t v) { return v; }
    static std::uint64_t from(std::uint64_t s) { return s; }
};
template <>
struct Stored<std::int64_t> {
    static std::uint64_t to(std::int64_t v) {
        return static_cast<std::uint64_t>(v) ^ 0x8000000000000000ull;
    }
    static std::int64_t from(std::uint64_t s) {
        return static_cast<std::int64_t>(s ^ 0x8000000000000000ull);
    }
};
template <>
struct Stored<DateTime> {
    static std::uint64_t to(DateTime v) { return Stored<std::int64_t>::to(v.nanos); }
    static DateTime from(std::uint64_t s) { return {Stored<std::int64_t>::from(s)}; }
};
template <>
struct Stored<double> {
    static std::uint64_t to(double v) {
        const auto b = std::bit_cast<std::uint64_t>(v);
        return (b & 0x8000000000000000ull) ? ~b : b ^ 0x8000000000000000ull;
    }
    static double from(std::uint64_t s) {
        return std::bit_cast<double>((s & 0x8000000000000000ull) ? s ^ 0x8000000000000000ull
                                                                  : ~s);
    }
};
template <>
struct Stored<bool> {
    static std::uint64_t to(bool v) { return v ? 1 : 0; }
    static bool from(std::uint64_t s) { return s != 0; }
};
template <>
struct Stored<std::uint32_t> {
    static std::uint64_t to(std::uint32_t v) { return v; }
    static std::uint32_t from(std::uint64_t s) { return static_cast<std::uint32_t>(s); }
};

inline u128 ip_to_u128(const Ipv6Addr& a) {
    u128 v = 0;
    for (std::uint8_t b : a) v = (v << 8) | b;
    return v;
}
inline Ipv6Addr ip_from_u128(u128 v) {
    Ipv6Addr a{};
    for (int i = 15; i >= 0; --i) {
        a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return a;
}

}  // namespace wendex::columnar
