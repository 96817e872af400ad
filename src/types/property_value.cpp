// Equality, order, hash input and the text and debug forms of PropertyValue.
#include "types/property_value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "types/text_format.hpp"

namespace vetchdb {
namespace {

// Compares, hashes and prints PropertyValue trees by switching on the tag and recursing into lists
// and objects. Equality demands the same tag, while the order compares ranks first, so an Int and
// a Float can order as equal and still be unequal. Hashing pushes a delimited byte stream into a
// HashSink, and hash_value supplies a sink that folds the stream into 64 bits. Both text forms
// append to one caller-owned string, which nested values extend in place. Recursion depth follows
// the nesting of the value, with no limit applied here.
bool pairs_equal(const ObjectPairs& a, const ObjectPairs& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first || !(a[i].second == b[i].second)) return false;
    return true;
}

// Elements match by position, and each comparison goes back through operator==, so a NaN anywhere
// inside makes even a list compared with itself unequal.
bool lists_equal(const ValueList& a, const ValueList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// Position of a variant in the total order. The tag number can't serve: List has tag 7 and Object
// tag 6, yet List must sort first. Int and Float share rank 2 so that operator<=> goes on to
// compare them by number instead of deciding by variant.
int rank(ValueTag t) {
    switch (t) {
        case ValueTag::Null: return 0;
        case ValueTag::Bool: return 1;
        case ValueTag::Int:
        case ValueTag::Float: return 2;
        case ValueTag::String: return 3;
        case ValueTag::Bytes: return 4;
        case ValueTag::List: return 5;
        case ValueTag::Object: return 6;
    }
    return 0;
}

// NaN above everything and equal to NaN; -0.0 == 0.0.
std::strong_ordering float_order(double a, double b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) {
        if (na && nb) return std::strong_ordering::equal;
        return na ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // With NaN already dealt with, two doubles that are neither less nor greater must be equal, so
    // a strong ordering can be returned.
    if (a < b) return std::strong_ordering::less;
    if (a > b) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

// An Int against a Float: the integer rounded to the nearest double; a NaN makes them equal.
std::strong_ordering mixed_order(std::int64_t i, double f) {
    if (std::isnan(f)) return std::strong_ordering::equal;
    return float_order(static_cast<double>(i), f);
}

// Lexicographic order by unsigned byte, with length as the tie-break. "ab" against "abc" compares
// 2 common bytes, finds no difference and falls to 2 <=> 3, which is less. Bytes from 0x80 up sort
// above ASCII, so multi-byte UTF-8 text lands after "z".
std::strong_ordering bytes_order(const void* a, std::size_t na, const void* b, std::size_t nb) {
    const std::size_t common = std::min(na, nb);
    const int c = common == 0 ? 0 : std::memcmp(a, b, common);  // empty vectors may have null data
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return na <=> nb;
}

// Shifting the bytes out low end first gives the same input on hosts of either byte order: 258
// becomes 2, 1, then six zeros.
void write_u64(HashSink& sink, std::uint64_t v) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    sink.write(le, 8);
}

// 64-bit FNV-1a over the hash input with a final avalanche; stable across runs.
class Fnv64Sink final : public HashSink {
public:
    void write(const void* data, std::size_t len) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        // The state advances one byte at a time, so the split into write calls leaves no trace:
        // "ab" in one call equals "a" then "b". Boundaries between values must therefore be marked
        // in the data, as PropertyValue::hash does.
        for (std::size_t i = 0; i < len; ++i) h_ = (h_ ^ p[i]) * 0x100000001B3ULL;
    }
    std::uint64_t finish() const {
        // Works on a copy, so finish can be called repeatedly or between writes. Multiplication
        // carries differences only towards higher bits; the right shifts fold them back into the
        // low bits, which hash tables often use to pick a bucket.
        std::uint64_t x = h_;
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDULL;
        x ^= x >> 33;
        return x;
    }

private:
    // The start must not be zero: from zero, leading zero bytes would leave the state at zero, and
    // the input of a Null is eight zero bytes.
    std::uint64_t h_ = 0xCBF29CE484222325ULL;
};

}  // namespace

bool operator==(const PropertyValue& a, const PropertyValue& b) {
    // Must come before the switch: the accessors go through std::get, which throws if the two
    // variants differ.
    if (a.tag() != b.tag()) return false;
    switch (a.tag()) {
        case ValueTag::Null: return true;
        case ValueTag::Bool: return a.as_bool() == b.as_bool();
        case ValueTag::Int: return a.as_int() == b.as_int();
        case ValueTag::Float: return a.as_float() == b.as_float();
        case ValueTag::String: return a.as_string() == b.as_string();
        case ValueTag::Bytes: return a.as_bytes() == b.as_bytes();
        case ValueTag::Object: return pairs_equal(a.as_object(), b.as_object());
        case ValueTag::List: return lists_equal(a.as_list(), b.as_list());
    }
    return false;
}

std::strong_ordering operator<=>(const PropertyValue& a, const PropertyValue& b) {
    const ValueTag ta = a.tag(), tb = b.tag();
    // Past this line the ranks agree, so the tags are the same or form an Int and Float pair. The
    // accessors used on b below depend on that.
    if (rank(ta) != rank(tb)) return rank(ta) <=> rank(tb);
    switch (ta) {
        case ValueTag::Null: return std::strong_ordering::equal;
        case ValueTag::Bool: return a.as_bool() <=> b.as_bool();
        case ValueTag::Int:
            if (tb == ValueTag::Int) return a.as_int() <=> b.as_int();
            return mixed_order(a.as_int(), b.as_float());
        case ValueTag::Float:
            if (tb == ValueTag::Float) return float_order(a.as_float(), b.as_float());
            // mixed_order takes the integer first, so the operands are swapped and 0 <=> flips the
            // result back. Float 2.5 against Int 3 asks for 3 against 2.5, gets greater, and
            // returns less.
            return 0 <=> mixed_order(b.as_int(), a.as_float());
        case ValueTag::String: {
            const auto& x = a.as_string();
            const auto& y = b.as_string();
            return bytes_order(x.data(), x.size(), y.data(), y.size());
        }
        case ValueTag::Bytes: {
            const auto& x = a.as_bytes();
            const auto& y = b.as_bytes();
            return bytes_order(x.data(), x.size(), y.data(), y.size());
        }
        case ValueTag::List: {
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            const std::size_t n = std::min(x.size(), y.size());
            // The first differing element decides; only when the shorter list is a prefix of the
            // longer does length count. [1, 2] is below [1, 2, 0], but [2] is above [1, 9].
            for (std::size_t i = 0; i < n; ++i) {
                const auto c = x[i] <=> y[i];
                if (c != 0) return c;
            }
            return x.size() <=> y.size();
        }
        case ValueTag::Object: {
            const auto& x = a.as_object();
            const auto& y = b.as_object();
            const std::size_t n = std::min(x.size(), y.size());
            for (std::size_t i = 0; i < n; ++i) {
                // Each pair compares name first, then value, before the next pair is looked at.
                // {b: 0} is above {a: 9, c: 1} although it has fewer pairs, because "b" is above
                // "a". Pairs aren't sorted, so their order matters.
                auto c = bytes_order(x[i].first.data(), x[i].first.size(), y[i].first.data(), y[i].first.size());
                if (c != 0) return c;
                c = x[i].second <=> y[i].second;
                if (c != 0) return c;
            }
            return x.size() <=> y.size();
        }
    }
    return std::strong_ordering::equal;
}

void PropertyValue::hash(HashSink& sink) const {
    static constexpr std::uint8_t kFF = 0xFF;
    // The tag goes first so that equal payloads of different variants get different input, such as
    // Int 0 and Bool false.
    write_u64(sink, static_cast<std::uint64_t>(tag()));
    switch (tag()) {
        case ValueTag::Null: break;
        case ValueTag::Bool: {
            const std::uint8_t b = as_bool() ? 1 : 0;
            sink.write(&b, 1);
            break;
        }
        case ValueTag::Int: write_u64(sink, static_cast<std::uint64_t>(as_int())); break;
        case ValueTag::Float: {
            std::uint64_t bits;
            const double f = as_float();
            // Copies the bit pattern rather than converting the number, so NaNs with different
            // payload bits give different input.
            std::memcpy(&bits, &f, 8);
            write_u64(sink, bits);
            break;
        }
        case ValueTag::String:
            sink.write(as_string().data(), as_string().size());
            // 0xFF cannot occur in valid UTF-8, so it marks the end of the text without a length:
            // the lists ["ab", "c"] and ["a", "bc"] give different input.
            sink.write(&kFF, 1);
            break;
        case ValueTag::Bytes:
            // Binary data may contain 0xFF itself, so a length in front marks the boundary here
            // instead of a terminator.
            write_u64(sink, as_bytes().size());
            sink.write(as_bytes().data(), as_bytes().size());
            break;
        case ValueTag::Object:
            // The pair count separates an object's own pairs from whatever follows it in an
            // enclosing value.
            write_u64(sink, as_object().size());
            for (const auto& [name, value] : as_object()) {
                sink.write(name.data(), name.size());
                sink.write(&kFF, 1);
                value.hash(sink);
            }
            break;
        case ValueTag::List:
            write_u64(sink, as_list().size());
            for (const auto& e : as_list()) e.hash(sink);
            break;
    }
}

// The leading count keeps an empty key from producing empty input and sets keys of different
// lengths apart from the first word on.
void hash_group_key(std::span<const PropertyValue> key, HashSink& sink) {
    write_u64(sink, key.size());
    for (const auto& v : key) v.hash(sink);
}

std::uint64_t hash_value(const PropertyValue& v) {
    Fnv64Sink sink;
    v.hash(sink);
    return sink.finish();
}

void PropertyValue::append_text(std::string& out) const {
    switch (tag()) {
        case ValueTag::Null: out += "null"; break;
        case ValueTag::Bool: out += as_bool() ? "true" : "false"; break;
        case ValueTag::Int: fmt::format_to(std::back_inserter(out), "{}", as_int()); break;
        case ValueTag::Float:
            // NaN and the infinities print as null, the same text as a real Null, so this form
            // can't be read back without loss.
            if (std::isfinite(as_float()))
                text::append_float_plain(out, as_float());
            else
                out += "null";
            break;
        // No quoting or escaping: the string "null" and a Null look alike here. append_debug_text
        // keeps them apart.
        case ValueTag::String: out += as_string(); break;
        case ValueTag::Bytes: fmt::format_to(std::back_inserter(out), "<{} bytes>", as_bytes().size()); break;
        case ValueTag::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, value] : as_object()) {
                if (!first) out += ", ";
                first = false;
                out += name;
                out += ": ";
                value.append_text(out);
            }
            out.push_back('}');
            break;
        }
        case ValueTag::List: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : as_list()) {
                if (!first) out += ", ";
                first = false;
                e.append_text(out);
            }
            out.push_back(']');
            break;
        }
    }
}

std::string PropertyValue::to_text() const {
    std::string out;
    append_text(out);
    return out;
}

// Unlike append_text, this form names the variant at every level and quotes strings and object
// names, so Int(1) and Float(1.0) stay distinguishable.
void PropertyValue::append_debug_text(std::string& out) const {
    switch (tag()) {
        case ValueTag::Null: out += "Null"; return;
        case ValueTag::Bool: out += as_bool() ? "Bool(true)" : "Bool(false)"; return;
        case ValueTag::Int: fmt::format_to(std::back_inserter(out), "Int({})", as_int()); return;
        case ValueTag::Float:
            out += "Float(";
            text::append_float_debug(out, as_float());
            out.push_back(')');
            return;
        case ValueTag::String:
            out += "String(";
            text::append_debug_quoted(out, as_string());
            out.push_back(')');
            return;
        case ValueTag::Bytes: {
            out += "Bytes([";
            bool first = true;
            for (auto b : as_bytes()) {
                if (!first) out += ", ";
                first = false;
                // fmt prints an unsigned 8-bit integer as a number, not as a character, so byte 65
                // appears as 65.
                fmt::format_to(std::back_inserter(out), "{}", b);
            }
            out += "])";
            return;
        }
        case ValueTag::Object: {
            out += "Object([";
            bool first = true;
            for (const auto& [name, value] : as_object()) {
                if (!first) out += ", ";
                first = false;
                out.push_back('(');
                text::append_debug_quoted(out, name);
                out += ", ";
                value.append_debug_text(out);
                out.push_back(')');
            }
            out += "])";
            return;
        }
        case ValueTag::List: {
            out += "List([";
            bool first = true;
            for (const auto& e : as_list()) {
                if (!first) out += ", ";
                first = false;
                e.append_debug_text(out);
            }
            out += "])";
            return;
        }
    }
}

std::string PropertyValue::to_debug_text() const {
    std::string out;
    append_debug_text(out);
    return out;
}

}  // namespace vetchdb
