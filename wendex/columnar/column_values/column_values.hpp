// ColumnValues<T>: the one read interface over the values half of a column (a dense sequence of
// value_count values addressed by value row), whatever codec and stored form lie beneath.
// Implementations are immutable and shared (std::shared_ptr); every operation may run on any
// number of threads at once. Rows at or beyond value_count are never asked for by the engine.
//
// Also here: MappedColumnValues (a converting view over another ColumnValues).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wendex/columnar/column_values/stored.hpp"
#include "wendex/common/fault.hpp"

namespace wendex::columnar {

template <class T>
class ColumnValues {
public:
    virtual ~ColumnValues() = default;
    virtual T get_val(RowId row) const = 0;
    virtual T lowest_value() const = 0;
    virtual T highest_value() const = 0;
    virtual std::uint32_t value_count() const = 0;

    // out[i] = get_val(rows[i]); the two spans must have the same length (fatal otherwise).
    virtual void get_val_batch(std::span<const RowId> rows, std::span<T> out) const {
        if (rows.size() != out.size()) fault("assertion failed: rows.len() == output.len()");
        std::size_t i = 0;
        for (; i + 4 <= rows.size(); i += 4) {
            out[i] = get_val(rows[i]);
            out[i + 1] = get_val(rows[i + 1]);
            out[i + 2] = get_val(rows[i + 2]);
            out[i + 3] = get_val(rows[i + 3]);
        }
        for (; i < rows.size(); ++i) out[i] = get_val(rows[i]);
    }
    virtual void get_val_batch_optional(std::span<const RowId> rows,
                                        std::span<std::optional<T>> out) const {
        if (rows.size() != out.size()) fault("assertion failed: rows.len() == output.len()");
        for (std::size_t i = 0; i < rows.size(); ++i) out[i] = get_val(rows[i]);
    }
    // out[i] = get_val(start + i), the row number taken modulo 2^32.
    virtual void get_val_run(std::uint64_t start, std::span<T> out) const {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = get_val(static_cast<RowId>(start + i));
        }
    }
    // Appends the rows r in [start, min(end, value_count)) with lo <= value <= hi (in the order
    // of T's stored form), ascending. Some implementations clear `out` first; callers pass it
    // empty.
    virtual void row_ids_in_value_range(T lo, T hi, RowId start, RowId end,
                                        std::vector<RowId>& out) const {
        const RowId stop = std::min(end, value_count());
        for (RowId r = start; r < stop; ++r) {
            const T v = get_val(r);
            if (!less(v, lo) && !less(hi, v)) out.push_back(r);
        }
    }
    // All values in row order.
    std::vector<T> values() const {
        std::vector<T> out(value_count());
        for (RowId r = 0; r < out.size(); ++r) out[r] = get_val(r);
        return out;
    }

    // Forward iteration: next() yields get_val(0), get_val(1), ...; `remaining` is exact.
    class Iter {
    public:
        explicit Iter(const ColumnValues* values) : values_(values), end_(values->value_count()) {}
        std::optional<T> next() {
            if (row_ >= end_) return std::nullopt;
            return values_->get_val(row_++);
        }
        std::optional<T> nth(std::size_t n) {
            row_ = static_cast<RowId>(std::min<std::uint64_t>(std::uint64_t{row_} + n, end_));
            return next();
        }
        std::size_t remaining() const { return end_ - row_; }

    private:
        const ColumnValues* values_;
        RowId row_ = 0;
        RowId end_;
    };
    // The iterator must not outlive this object.
    Iter values_iter() const { return Iter(this); }

protected:
    // The order of stored forms (floats by their stored form, so that -0.0 < 0.0 and NaNs sort
    // outside the infinities).
    static bool less(const T& a, const T& b) {
        if constexpr (std::is_same_v<T, double>) return Stored<double>::to(a) < Stored<double>::to(b);
        else if constexpr (std::is_same_v<T, Ipv6Addr>) return ip_to_u128(a) < ip_to_u128(b);
        else return a < b;
    }
};

// The conversions of MappedColumnValues (stored views and numeric conversions).
namespace convert {
struct BoolToU64 {
    static std::uint64_t to(bool v) { return v ? 1 : 0; }
    static bool from(std::uint64_t v) { return v != 0; }
};
template <class T>
struct StoredView {
    static std::uint64_t to(T v) { return Stored<T>::to(v); }
    static T from(std::uint64_t v) { return Stored<T>::from(v); }
};
struct I64AsU64 {
    static std::uint64_t to(std::int64_t v) { return static_cast<std::uint64_t>(v); }
    static std::int64_t from(std::uint64_t v) { return static_cast<std::int64_t>(v); }
};
struct U64AsI64 {
    static std::int64_t to(std::uint64_t v) { return static_cast<std::int64_t>(v); }
    static std::uint64_t from(std::int64_t v) { return static_cast<std::uint64_t>(v); }
};
struct I64AsF64 {
    static double to(std::int64_t v) { return static_cast<double>(v); }
    static std::int64_t from(double v) {
        if (std::isnan(v)) return 0;
        if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(v);
    }
};
struct U64AsF64 {
    static double to(std::uint64_t v) { return static_cast<double>(v); }
    static std::uint64_t from(double v) {
        if (std::isnan(v) || v <= 0) return 0;
        if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(v);
    }
};
}  // namespace convert

// A view of an inner ColumnValues<A> as ColumnValues<B> through conversion C (C::to: A -> B,
// C::from: B -> A; both keep order).
template <class A, class B, class C>
class MappedColumnValues final : public ColumnValues<B> {
public:
    explicit MappedColumnValues(std::shared_ptr<const ColumnValues<A>> inner)
        : inner_(std::move(inner)) {}
    B get_val(RowId row) const override { return C::to(inner_->get_val(row)); }
    B lowest_value() const override { return C::to(inner_->lowest_value()); }
    B highest_value() const override { return C::to(inner_->highest_value()); }
    std::uint32_t value_count() const override { return inner_->value_count(); }
    void row_ids_in_value_range(B lo, B hi, RowId start, RowId end,
                                std::vector<RowId>& out) const override {
        inner_->row_ids_in_value_range(C::from(lo), C::from(hi), start, end, out);
    }

private:
    std::shared_ptr<const ColumnValues<A>> inner_;
};

}  // namespace wendex::columnar
