// PropertyValue encodings and the trial-order decoder (format described in value_codec.hpp).
#include "types/value_codec.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "types/text_format.hpp"

namespace vetchdb {
namespace {

// Turns a PropertyValue into MessagePack or JSON and back. Both writers walk the value
// recursively, pass the used nesting depth down by value, and ask needs_tag whether a List or
// Object must be wrapped in a one-entry map. Both readers first build a complete Item tree, which
// mp_read_item or item_from_json fills, and from_item then picks the variant, so the decoding rule
// exists once for the two formats. The tests in needs_tag mirror those in from_item: changing one
// side alone would make some written values read back as another variant.
constexpr std::string_view kTagList = "List";
constexpr std::string_view kTagObject = "Object";
constexpr std::string_view kTagFloat = "Float";

bool is_small_uint(const PropertyValue& e) {
    return e.tag() == ValueTag::Int && e.as_int() >= 0 && e.as_int() <= 255;
}

// Looks at List elements only, because no other variant encodes to a two-element array led by a
// text: Bytes holds integers, a non-empty Object starts with an array, and an empty Object is
// written as a map. A List that passes is itself written untagged, since its leading String rules
// out both conditions in needs_tag.
bool is_text_pair_list(const PropertyValue& e) {
    return e.tag() == ValueTag::List && e.as_list().size() == 2 && e.as_list()[0].tag() == ValueTag::String;
}

// Whether the untagged form of a List or Object would read back as another variant.
bool needs_tag(const PropertyValue& v) {
    // A non-empty Object needs no tag, as its elements are arrays and so cannot pass for bytes. An
    // empty one would be an empty array, which from_item reads as Bytes.
    if (v.tag() == ValueTag::Object) return v.as_object().empty();
    if (v.tag() != ValueTag::List) return false;
    const auto& l = v.as_list();
    if (l.empty()) return true;
    // Each flag survives only while every element so far fits that reading. [1, 2] keeps all_bytes
    // and is tagged; [1, "a"] loses all_pairs at the 1 and all_bytes at the "a", so the loop stops
    // early and the List stays a plain array.
    bool all_bytes = true, all_pairs = true;
    for (const auto& e : l) {
        all_bytes = all_bytes && is_small_uint(e);
        all_pairs = all_pairs && is_text_pair_list(e);
        if (!all_bytes && !all_pairs) return false;
    }
    return true;
}

// ---------------------------------------------------------------- MessagePack writer

base::Result<void, std::string> check_len(std::uint64_t n) {
    if (!msgpack::fits_u32(n)) return base::fail(std::string("length exceeds 2^32 - 1"));
    return {};
}

// Raises the caller's own counter, so whatever the caller encodes afterwards sees the new level. A
// level equal to max is still allowed; the one after it fails.
base::Result<void, std::string> enter_level(int& depth, int max) {
    if (++depth > max) return base::fail(std::string(kDepthExceeded));
    return {};
}

base::Result<void, std::string> mp_write(msgpack::Buffer& out, const PropertyValue& v, int depth);

// Writes the array alone; the caller has already counted its level and written a tag if one is
// needed. Elements share the same depth because siblings do not nest in each other.
base::Result<void, std::string> mp_write_elements(msgpack::Buffer& out, const PropertyValue& v, int depth) {
    if (v.tag() == ValueTag::List) {
        TRY(check_len(v.as_list().size()));
        msgpack::write_array_header(out, v.as_list().size());
        for (const auto& e : v.as_list()) TRY(mp_write(out, e, depth));
        return {};
    }
    const auto& pairs = v.as_object();
    TRY(check_len(pairs.size()));
    msgpack::write_array_header(out, pairs.size());
    for (const auto& [name, value] : pairs) {
        // Each pair is an array of its own, one level deeper than the list of pairs. Counting on a
        // copy gives the level back for the next pair: an Object at depth 0 has its array at level
        // 1, each pair at level 2, and passes 2 to every value, however many pairs there are.
        int inner = depth;
        TRY(enter_level(inner, msgpack::kMaxDepth));
        TRY(check_len(name.size()));
        TRY(check_text(name));
        // The one-byte MessagePack header of a two-element array; the name and the value that
        // follow must be exactly those two elements.
        out.push_back(0x92);
        msgpack::write_str(out, name);
        TRY(mp_write(out, value, inner));
    }
    return {};
}

base::Result<void, std::string> mp_write(msgpack::Buffer& out, const PropertyValue& v, int depth) {
    switch (v.tag()) {
        case ValueTag::Null: msgpack::write_nil(out); return {};
        case ValueTag::Bool: msgpack::write_bool(out, v.as_bool()); return {};
        case ValueTag::Int: msgpack::write_int(out, v.as_int()); return {};
        case ValueTag::Float: msgpack::write_f64(out, v.as_float()); return {};
        case ValueTag::String:
            TRY(check_len(v.as_string().size()));
            TRY(check_text(v.as_string()));
            msgpack::write_str(out, v.as_string());
            return {};
        case ValueTag::Bytes: {
            // Bytes go out as an array of integers rather than as a bin item, so they use up a
            // nesting level even when empty. The reader would try a bin item as text and refuse it
            // if it is not UTF-8.
            TRY(enter_level(depth, msgpack::kMaxDepth));
            TRY(check_len(v.as_bytes().size()));
            msgpack::write_array_header(out, v.as_bytes().size());
            for (auto b : v.as_bytes()) msgpack::write_uint(out, b);
            return {};
        }
        case ValueTag::Object:
        case ValueTag::List:
            // The tag's map is a level in addition to the array inside it. The List [1, 2, 3] at
            // depth 0 therefore uses level 1 for the map and level 2 for the array, while [1, "a"]
            // uses only level 1.
            if (needs_tag(v)) {
                TRY(enter_level(depth, msgpack::kMaxDepth));
                msgpack::write_map_header(out, 1);
                msgpack::write_str(out, v.tag() == ValueTag::List ? kTagList : kTagObject);
            }
            TRY(enter_level(depth, msgpack::kMaxDepth));
            return mp_write_elements(out, v, depth);
    }
    return {};
}

// ---------------------------------------------------------------- buffered form and trials

// One decoded item held in memory before the variant is chosen (shared by both readers).
struct Item {
    enum class Kind : std::uint8_t { Nil, Bool, UInt, SInt, Float, Text, Bin, Array, Map, Other } kind = Kind::Nil;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string bytes;                              // Text (valid UTF-8) or Bin
    std::vector<Item> items;                        // Array
    std::vector<std::pair<Item, Item>> entries;     // Map
};

// Must accept the same items that from_item turns into a String, so that a name or tag stored as
// bin with valid UTF-8 works like one stored as str.
bool item_is_text(const Item& it) {
    return it.kind == Item::Kind::Text || (it.kind == Item::Kind::Bin && text::is_valid_utf8(it.bytes));
}

std::optional<PropertyValue> from_item(Item&& it);

// Converts the elements without trying Bytes or Object on the list itself, which is how a tagged
// [1, 2, 3] stays a List. The elements still go through the full trial order, and one that matches
// nothing fails the whole list.
std::optional<PropertyValue> list_from_items(std::vector<Item>&& items) {
    ValueList out;
    out.reserve(items.size());
    for (auto& e : items) {
        auto v = from_item(std::move(e));
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return PropertyValue::list(std::move(out));
}

bool is_pair_item(const Item& e) {
    return e.kind == Item::Kind::Array && e.items.size() == 2 && item_is_text(e.items[0]);
}

std::optional<PropertyValue> object_from_items(std::vector<Item>&& items) {
    ObjectPairs out;
    out.reserve(items.size());
    for (auto& e : items) {
        // The untagged path has already tested every element, but a tagged payload arrives here
        // knowing only that it is an array. {"Object":[1]} is refused at this point. An empty
        // payload passes the loop and gives the empty Object.
        if (!is_pair_item(e)) return std::nullopt;
        auto v = from_item(std::move(e.items[1]));
        if (!v) return std::nullopt;
        out.emplace_back(std::move(e.items[0].bytes), std::move(*v));
    }
    return PropertyValue::object(std::move(out));
}

// The tagged forms: a map of exactly one entry whose key names the variant.
std::optional<std::optional<PropertyValue>> from_tagged(Item& it) {
    // The outer optional is empty when the map is no tagged form; the inner one is empty when the
    // form was recognised but its payload could not be decoded. from_item reports both as a
    // mismatch. A second entry, as in {"List":[1],"x":2}, already rules the map out.
    if (it.entries.size() != 1) return std::nullopt;
    auto& [key, payload] = it.entries[0];
    if (!item_is_text(key)) return std::nullopt;
    if (key.bytes == kTagList && payload.kind == Item::Kind::Array) return list_from_items(std::move(payload.items));
    if (key.bytes == kTagObject && payload.kind == Item::Kind::Array) return object_from_items(std::move(payload.items));
    // The integer is taken as the bits of the double, not as its numeric value:
    // 9218868437227405312 is 0x7FF0000000000000, positive infinity. Because both readers share
    // this function, the form is accepted from MessagePack too, although only the JSON writer
    // emits it.
    if (key.bytes == kTagFloat && payload.kind == Item::Kind::UInt)
        return std::optional<PropertyValue>(PropertyValue::floating(std::bit_cast<double>(payload.u)));
    return std::nullopt;
}

std::optional<PropertyValue> from_item(Item&& it) {
    switch (it.kind) {
        case Item::Kind::Nil: return PropertyValue::null();
        case Item::Kind::Bool: return PropertyValue::boolean(it.b);
        case Item::Kind::SInt: return PropertyValue::integer(it.i);
        case Item::Kind::UInt:
            // 9223372036854775807 is the largest value kept as Int. 9223372036854775808 and above
            // become Float, rounded to the nearest double, so low digits can be lost.
            if (it.u <= static_cast<std::uint64_t>(INT64_MAX)) return PropertyValue::integer(static_cast<std::int64_t>(it.u));
            return PropertyValue::floating(static_cast<double>(it.u));
        case Item::Kind::Float: return PropertyValue::floating(it.f);
        case Item::Kind::Text: return PropertyValue::string(std::move(it.bytes));
        case Item::Kind::Bin:
            // Bin also covers a MessagePack str with invalid UTF-8, which therefore ends as a
            // mismatch and not as a String.
            if (text::is_valid_utf8(it.bytes)) return PropertyValue::string(std::move(it.bytes));
            return std::nullopt;
        case Item::Kind::Array: {
            // Starts true, so an empty array becomes Bytes; the later trials then only meet arrays
            // with at least one element. [1, 128, 255] gives Bytes, while [1, 256] fails at 256
            // and ends as a List.
            bool all_bytes = true;
            for (const auto& e : it.items) {
                // A small number may arrive as either integer kind, so both are tested; otherwise
                // the variant would depend on how the number was encoded.
                const bool small = (e.kind == Item::Kind::UInt && e.u <= 255) ||
                                   (e.kind == Item::Kind::SInt && e.i >= 0 && e.i <= 255);
                if (!small) {
                    all_bytes = false;
                    break;
                }
            }
            if (all_bytes) {
                ByteString b;
                b.reserve(it.items.size());
                for (const auto& e : it.items) b.push_back(static_cast<std::uint8_t>(e.kind == Item::Kind::UInt ? e.u : static_cast<std::uint64_t>(e.i)));
                return PropertyValue::bytes(std::move(b));
            }
            bool all_pairs = true;
            for (const auto& e : it.items)
                if (!is_pair_item(e)) {
                    all_pairs = false;
                    break;
                }
            // A pair whose value matches nothing fails the Object trial; the List trial would
            // then fail on the same element, so the Object trial decides alone.
            if (all_pairs) return object_from_items(std::move(it.items));
            return list_from_items(std::move(it.items));
        }
        case Item::Kind::Map:
            if (auto tagged = from_tagged(it)) return std::move(*tagged);
            return std::nullopt;
        case Item::Kind::Other: return std::nullopt;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- MessagePack reader

base::Result<Item, std::string> mp_read_item(msgpack::Reader& in) {
    using msgpack::ItemKind;
    const msgpack::Header h = TRY(in.read_header());
    Item it;
    switch (h.kind) {
        case ItemKind::Nil: it.kind = Item::Kind::Nil; break;
        case ItemKind::Bool: it.kind = Item::Kind::Bool; it.b = h.b; break;
        case ItemKind::UInt: it.kind = Item::Kind::UInt; it.u = h.u; break;
        case ItemKind::SInt: it.kind = Item::Kind::SInt; it.i = h.i; break;
        case ItemKind::F32:
        case ItemKind::F64: it.kind = Item::Kind::Float; it.f = h.f; break;
        case ItemKind::Str:
        case ItemKind::Bin: {
            // The payload is copied into the Item, which thus owns its bytes when the value is
            // built later.
            auto p = TRY(in.read_payload(h.length));
            it.bytes.assign(reinterpret_cast<const char*>(p.data()), p.size());
            // A str holding invalid UTF-8 is no text: it is kept as raw bytes.
            it.kind = h.kind == ItemKind::Str && text::is_valid_utf8(it.bytes) ? Item::Kind::Text : Item::Kind::Bin;
            break;
        }
        case ItemKind::Ext:
            // The payload is consumed although nothing uses it, so that the next header is read
            // from the right position. The mismatch is only reported once the whole enclosing item
            // has been read.
            TRY(in.read_payload(h.length));
            it.kind = Item::Kind::Other;
            break;
        case ItemKind::Array:
            // Spends one nesting level for the children; the matching leave() returns it, so that
            // arrays standing side by side do not add up.
            TRY(in.enter());
            it.kind = Item::Kind::Array;
            // The count comes from the input and may far exceed the data that follows, so it is
            // capped before memory is reserved. The loop still asks for all h.length elements, and
            // the vector grows if the cap was lower.
            it.items.reserve(msgpack::capped_reserve(h.length, sizeof(Item)));
            for (std::uint64_t k = 0; k < h.length; ++k) it.items.push_back(TRY(mp_read_item(in)));
            in.leave();
            break;
        case ItemKind::Map:
            TRY(in.enter());
            it.kind = Item::Kind::Map;
            it.entries.reserve(msgpack::capped_reserve(h.length, 2 * sizeof(Item)));
            for (std::uint64_t k = 0; k < h.length; ++k) {
                // Key and value are read in separate statements because C++ does not fix the order
                // in which the arguments of one call are evaluated, and the key comes first in the
                // input.
                Item key = TRY(mp_read_item(in));
                Item value = TRY(mp_read_item(in));
                it.entries.emplace_back(std::move(key), std::move(value));
            }
            in.leave();
            break;
        case ItemKind::Reserved:
            return base::fail(fmt::format("wrong msgpack marker {}", msgpack::marker_name(h.marker)));
    }
    return it;
}

// ---------------------------------------------------------------- JSON writer and reader

base::Result<void, std::string> js_write(std::string& out, const PropertyValue& v, int depth);

base::Result<void, std::string> js_write_elements(std::string& out, const PropertyValue& v, int depth) {
    out.push_back('[');
    bool first = true;
    if (v.tag() == ValueTag::List) {
        for (const auto& e : v.as_list()) {
            if (!first) out.push_back(',');
            first = false;
            TRY(js_write(out, e, depth));
        }
    } else {
        for (const auto& [name, value] : v.as_object()) {
            if (!first) out.push_back(',');
            first = false;
            int inner = depth;
            // The same per-pair counting on a copy as in the MessagePack writer, against JSON's
            // smaller limit and with that format's own message.
            if (++inner > json::kMaxDepth) return base::fail(std::string("recursion limit exceeded"));
            TRY(check_text(name));
            out.push_back('[');
            text::append_json_string(out, name);
            out.push_back(',');
            TRY(js_write(out, value, inner));
            out.push_back(']');
        }
    }
    out.push_back(']');
    return {};
}

base::Result<void, std::string> js_write(std::string& out, const PropertyValue& v, int depth) {
    // Captures `depth` by reference, so each call raises this invocation's parameter and the
    // raised value is what js_write_elements receives below. The caller's depth is untouched.
    auto enter = [&]() -> base::Result<void, std::string> {
        if (++depth > json::kMaxDepth) return base::fail(std::string("recursion limit exceeded"));
        return {};
    };
    switch (v.tag()) {
        case ValueTag::Null: out += "null"; return {};
        case ValueTag::Bool: out += v.as_bool() ? "true" : "false"; return {};
        case ValueTag::Int: text::append_decimal(out, v.as_int()); return {};
        case ValueTag::Float:
            // Handled here and not in needs_tag because only JSON lacks these numbers. Positive
            // infinity becomes {"Float":9218868437227405312}, and the wrapping object costs a
            // nesting level that a finite number does not.
            if (std::isfinite(v.as_float())) {
                text::append_float_json(out, v.as_float());
            } else {
                TRY(enter());
                fmt::format_to(std::back_inserter(out), "{{\"Float\":{}}}", std::bit_cast<std::uint64_t>(v.as_float()));
            }
            return {};
        case ValueTag::String:
            TRY(check_text(v.as_string()));
            text::append_json_string(out, v.as_string());
            return {};
        case ValueTag::Bytes: {
            TRY(enter());
            out.push_back('[');
            bool first = true;
            for (auto b : v.as_bytes()) {
                if (!first) out.push_back(',');
                first = false;
                text::append_decimal(out, std::uint64_t{b});
            }
            out.push_back(']');
            return {};
        }
        case ValueTag::Object:
        case ValueTag::List: {
            // Kept in a variable because it decides both the opening text and the closing brace,
            // which have to agree.
            const bool tagged = needs_tag(v);
            if (tagged) {
                TRY(enter());
                out += v.tag() == ValueTag::List ? "{\"List\":" : "{\"Object\":";
            }
            TRY(enter());
            TRY(js_write_elements(out, v, depth));
            if (tagged) out.push_back('}');
            return {};
        }
    }
    return {};
}

// Translates a parsed tree without judging it, so it cannot fail; from_item does the refusing.
// Strings are marked Text without a UTF-8 check here, which relies on the JSON reader having
// refused invalid ones.
Item item_from_json(json::Value&& v) {
    Item it;
    switch (v.kind) {
        case json::Value::Kind::Null: it.kind = Item::Kind::Nil; break;
        case json::Value::Kind::Bool: it.kind = Item::Kind::Bool; it.b = v.b; break;
        case json::Value::Kind::Number:
            switch (v.num.kind) {
                case json::Number::Kind::UInt: it.kind = Item::Kind::UInt; it.u = v.num.u; break;
                case json::Number::Kind::SInt: it.kind = Item::Kind::SInt; it.i = v.num.i; break;
                case json::Number::Kind::Float: it.kind = Item::Kind::Float; it.f = v.num.f; break;
            }
            break;
        case json::Value::Kind::String: it.kind = Item::Kind::Text; it.bytes = std::move(v.str); break;
        case json::Value::Kind::Array:
            it.kind = Item::Kind::Array;
            it.items.reserve(v.items.size());
            for (auto& e : v.items) it.items.push_back(item_from_json(std::move(e)));
            break;
        case json::Value::Kind::Object:
            it.kind = Item::Kind::Map;
            // Every member becomes an entry with a Text key, giving from_tagged the same shape
            // that a MessagePack map has.
            for (auto& [k, e] : v.members) {
                Item key;
                key.kind = Item::Kind::Text;
                key.bytes = std::move(k);
                it.entries.emplace_back(std::move(key), item_from_json(std::move(e)));
            }
            break;
    }
    return it;
}

}  // namespace

base::Result<void, std::string> check_text(std::string_view s) {
    if (auto fault = text::find_utf8_fault(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))
        return base::fail(fmt::format("text is not valid UTF-8: {}", fault->to_string()));
    return {};
}

base::Result<void, std::string> value_to_msgpack(msgpack::Buffer& out, const PropertyValue& v, int depth) {
    return mp_write(out, v, depth);
}

base::Result<PropertyValue, std::string> value_from_msgpack(msgpack::Reader& in) {
    // The whole item is consumed before a variant is chosen, so after a mismatch the cursor stands
    // behind the value, whereas a read error stops it somewhere inside.
    Item it = TRY(mp_read_item(in));
    auto v = from_item(std::move(it));
    if (!v) return base::fail(std::string(kUntaggedMismatch));
    return std::move(*v);
}

base::Result<void, std::string> value_to_json(std::string& out, const PropertyValue& v, int depth) {
    return js_write(out, v, depth);
}

json::Result<PropertyValue> value_from_json(json::Reader& in) {
    json::Value jv = TRY(in.parse_value());
    auto v = from_item(item_from_json(std::move(jv)));
    if (!v) return base::fail(json::Error{std::string(kUntaggedMismatch), std::nullopt});
    return std::move(*v);
}

base::Result<msgpack::Buffer, std::string> encode_value_msgpack(const PropertyValue& v) {
    msgpack::Buffer out;
    TRY(value_to_msgpack(out, v, 0));
    return out;
}

base::Result<PropertyValue, std::string> decode_value_msgpack(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    return value_from_msgpack(in);
}

base::Result<std::string, std::string> encode_value_json(const PropertyValue& v) {
    std::string out;
    TRY(value_to_json(out, v, 0));
    return out;
}

base::Result<PropertyValue, std::string> decode_value_json(std::string_view text) {
    json::Reader in(text);
    auto v = value_from_json(in);
    // A variant mismatch arrives without a position, so fix() has to run before the error is
    // rendered.
    if (!v) return base::fail(in.render(in.fix(v.error())));
    // Runs only after a value was decoded; it makes a text such as "1 2" an error instead of the
    // Int 1.
    if (auto e = in.end(); !e) return base::fail(in.render(e.error()));
    return std::move(*v);
}

}  // namespace vetchdb
