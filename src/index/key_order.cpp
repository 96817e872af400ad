// The ordered index's strict weak order and the hash index's key equality and hash.
#include "index/key_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vetchdb {
namespace {

// The exact order of an integer against a float; NaN above every integer.
std::weak_ordering int_float_order(std::int64_t i, double f) {
    // NaN must be handled first: every ordered comparison with it is false, so it would pass both
    // range checks and reach the integer cast, which is undefined for it.
    if (std::isnan(f)) return std::weak_ordering::less;
    // 2^63 is exact as a double; every double in [-2^63, 2^63) has an exact int64 integer part.
    constexpr double kTwo63 = 9223372036854775808.0;
    // Takes in 2^63 itself, one above the largest int64, and positive infinity.
    if (f >= kTwo63) return std::weak_ordering::less;
    // Strictly below, because -2^63 is itself an int64 and has to go on to the exact comparison.
    if (f < -kTwo63) return std::weak_ordering::greater;
    const double whole = std::trunc(f);
    const auto whole_int = static_cast<std::int64_t>(whole);
    // Compared as integers, so 2^53 + 1 is not rounded to 2^53. Unequal whole parts settle the
    // order: for -3 against -2.5 the whole part is -2, and -3 is less.
    if (i != whole_int) return i < whole_int ? std::weak_ordering::less : std::weak_ordering::greater;
    // Truncation goes toward zero, so the fraction carries the sign of f. For -2 against -2.5 the
    // whole parts agree, the fraction is -0.5, and the integer is the greater.
    const double frac = f - whole;  // exact
    if (frac > 0) return std::weak_ordering::less;
    if (frac < 0) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// Comparing 0 with the ordering swaps less and greater and leaves equivalent as it is.
std::weak_ordering reverse(std::weak_ordering o) { return 0 <=> o; }

// -0.0 == 0.0 holds, so only the sign bit tells the two apart.
bool is_negative_zero(double d) { return d == 0.0 && std::signbit(d); }

bool contains_negative_zero(const PropertyValue& v) {
    switch (v.tag()) {
        case ValueTag::Float: return is_negative_zero(v.as_float());
        case ValueTag::List:
            return std::ranges::any_of(v.as_list(), [](const PropertyValue& e) { return contains_negative_zero(e); });
        case ValueTag::Object:
            return std::ranges::any_of(v.as_object(), [](const auto& p) { return contains_negative_zero(p.second); });
        default: return false;
    }
}

void clear_negative_zeros(PropertyValue& v) {
    switch (v.tag()) {
        case ValueTag::Float:
            if (is_negative_zero(v.as_float())) v = PropertyValue::floating(0.0);
            break;
        case ValueTag::List:
            for (auto& e : v.as_list()) clear_negative_zeros(e);
            break;
        case ValueTag::Object:
            for (auto& p : v.as_object()) clear_negative_zeros(p.second);
            break;
        default: break;
    }
}

}  // namespace

std::weak_ordering key_order(const PropertyValue& a, const PropertyValue& b) {
    const ValueTag ta = a.tag(), tb = b.tag();
    // Only an Int against a Float, and containers (whose elements may be such pairs), differ
    // from the shared order; everything else is the shared order itself.
    if (ta == ValueTag::Int && tb == ValueTag::Float) return int_float_order(a.as_int(), b.as_float());
    // Uses the same routine with the operands swapped and the result reversed, so the two
    // directions of a mixed pair cannot contradict each other.
    if (ta == ValueTag::Float && tb == ValueTag::Int) return reverse(int_float_order(b.as_int(), a.as_float()));
    if (ta == ValueTag::List && tb == ValueTag::List) {
        const auto &x = a.as_list(), &y = b.as_list();
        const std::size_t n = std::min(x.size(), y.size());
        // The first unequal element decides; if there is none, the shorter list comes first, so
        // [1] is before [1, 0].
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = key_order(x[i], y[i]);
            if (c != 0) return c;
        }
        return x.size() <=> y.size();
    }
    if (ta == ValueTag::Object && tb == ValueTag::Object) {
        const auto &x = a.as_object(), &y = b.as_object();
        const std::size_t n = std::min(x.size(), y.size());
        // Each entry's key and then its value are compared before the next entry, and the sizes
        // come last: {a: 2} is after {a: 1, b: 0} although it is shorter.
        for (std::size_t i = 0; i < n; ++i) {
            const int ck = x[i].first.compare(y[i].first);  // byte order, as char_traits<char> compares
            if (ck != 0) return ck < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
            const auto cv = key_order(x[i].second, y[i].second);
            if (cv != 0) return cv;
        }
        return x.size() <=> y.size();
    }
    return PropertyValue::cmp(a, b);
}

bool same_hash_key(const PropertyValue& a, const PropertyValue& b) {
    if (a.tag() != b.tag()) return false;
    switch (a.tag()) {
        case ValueTag::Float: {
            const double x = a.as_float(), y = b.as_float();
            // If only one of the two is NaN, the plain == below already answers false.
            if (std::isnan(x) && std::isnan(y))
                return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
            return x == y;
        }
        case ValueTag::List: {
            const auto &x = a.as_list(), &y = b.as_list();
            // The size test has to come first, since this form of std::equal takes no end for y
            // and would read past a shorter list. Passing same_hash_key applies the NaN rule to
            // nested values too.
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_hash_key);
        }
        case ValueTag::Object: {
            const auto &x = a.as_object(), &y = b.as_object();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (x[i].first != y[i].first || !same_hash_key(x[i].second, y[i].second)) return false;
            return true;
        }
        default: return a == b;
    }
}

std::uint64_t hash_key(const PropertyValue& v) {
    // Values without a negative zero are hashed directly, which spares them the clone.
    if (!contains_negative_zero(v)) return hash_value(v);
    // Works on a clone because the value belongs to the caller and keeps its -0.0; only the hash
    // sees 0.0.
    PropertyValue copy = v.clone();
    clear_negative_zeros(copy);
    return hash_value(copy);
}

}  // namespace vetchdb
