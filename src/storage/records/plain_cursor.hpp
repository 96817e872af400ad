// A cursor over a stored record in the writer's usual MessagePack form, for the readers that
// take such records straight from their bytes. Internal to vetch_storage.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "base/uuid.hpp"
#include "storage/records/node_edge.hpp"
#include "types/property_value.hpp"
#include "types/text_format.hpp"

namespace vetchdb::records {

// A cursor over a record in the writer's usual form, read straight from its bytes (no
// msgpack::Reader, no error texts): every step is false where the bytes leave that form (another
// marker, a cut, a text that is not UTF-8 where one is decoded), and the caller then hands the
// record to a reader that decides and words the error. What it accepts it reads as the general
// reader does.
struct PlainCursor {
    const std::uint8_t* p;
    const std::uint8_t* end;

    explicit PlainCursor(std::span<const std::uint8_t> bytes) : p(bytes.data()), end(bytes.data() + bytes.size()) {}
    std::size_t left() const { return static_cast<std::size_t>(end - p); }

    // The length of a str at p (fixstr, str 8, str 16), p moved past its header.
    bool str_length(std::size_t& length) {
        if (left() < 1) return false;
        const std::uint8_t m = *p;
        if ((m & 0xe0) == 0xa0) {
            length = m & 0x1f;
            p += 1;
        } else if (m == 0xd9 && left() >= 2) {
            length = p[1];
            p += 2;
        } else if (m == 0xda && left() >= 3) {
            length = static_cast<std::size_t>(p[1]) << 8 | p[2];
            p += 3;
        } else {
            return false;
        }
        return left() >= length;
    }
    // Whether the `length` bytes at `at` are all ASCII, read a word at a time (two overlapping
    // words for up to 16 bytes: the usual names, labels and types are short).
    static bool ascii(const std::uint8_t* at, std::size_t length) {
        constexpr std::uint64_t kHigh8 = 0x8080808080808080ULL;
        constexpr std::uint32_t kHigh4 = 0x80808080U;
        if (length >= 8) {
            std::uint64_t high = 0;
            std::uint64_t word = 0;
            std::size_t i = 0;
            for (; i + 8 <= length; i += 8) {
                std::memcpy(&word, at + i, 8);
                high |= word;
            }
            std::memcpy(&word, at + length - 8, 8);
            return ((high | word) & kHigh8) == 0;
        }
        if (length >= 4) {
            std::uint32_t first = 0;
            std::uint32_t last = 0;
            std::memcpy(&first, at, 4);
            std::memcpy(&last, at + length - 4, 4);
            return ((first | last) & kHigh4) == 0;
        }
        std::uint8_t high = 0;
        for (std::size_t i = 0; i < length; ++i) high |= at[i];
        return (high & 0x80) == 0;
    }
    // Whether the `length` bytes at `at` are UTF-8 text.
    static bool utf8(const std::uint8_t* at, std::size_t length) {
        return ascii(at, length) || !text::find_utf8_fault(at, length);
    }
    // A str holding UTF-8 text, viewed.
    bool text(std::string_view& out) {
        std::size_t length = 0;
        if (!str_length(length) || !utf8(p, length)) return false;
        out = std::string_view(reinterpret_cast<const char*>(p), length);
        p += length;
        return true;
    }
    // A str holding UTF-8 text that is `wanted` (itself UTF-8): true with `same` telling whether
    // it is; its bytes are checked only when they differ.
    bool text_is(std::string_view wanted, bool& same) {
        std::size_t length = 0;
        if (!str_length(length)) return false;
        same = same_text(std::string_view(reinterpret_cast<const char*>(p), length), wanted);
        if (!same && !utf8(p, length)) return false;
        p += length;
        return true;
    }
    // An id: bin 8 of 16 bytes.
    bool uuid(Uuid& out) {
        if (left() < 18 || p[0] != 0xc4 || p[1] != 16) return false;
        out = Uuid::from_bytes(p + 2);
        p += 18;
        return true;
    }
    // The entry count of a map header (fixmap, map 16).
    bool map_length(std::size_t& count) {
        if (left() < 1) return false;
        if ((*p & 0xf0) == 0x80) {
            count = *p & 0x0f;
            p += 1;
            return true;
        }
        if (*p != 0xde || left() < 3) return false;
        count = static_cast<std::size_t>(p[1]) << 8 | p[2];
        p += 3;
        return true;
    }
    // The payload size after the marker of a nil, boolean or number; none for other markers.
    static std::optional<std::size_t> number_size(std::uint8_t m) {
        if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return 0;
        if (m == 0xcc || m == 0xd0) return 1;
        if (m == 0xcd || m == 0xd1) return 2;
        if (m == 0xca || m == 0xce || m == 0xd2) return 4;
        if (m == 0xcb || m == 0xcf || m == 0xd3) return 8;
        return std::nullopt;
    }
    // Steps over a scalar (nil, boolean, number, str; a str's bytes unchecked, as a skip does).
    bool skip_scalar() {
        if (left() < 1) return false;
        if (const auto size = number_size(*p)) {
            if (left() < 1 + *size) return false;
            p += 1 + *size;
            return true;
        }
        std::size_t length = 0;
        if (!str_length(length)) return false;
        p += length;
        return true;
    }
    // A scalar decoded into `slot` as value_from_msgpack decodes it (a String slot keeps its buffer).
    bool scalar_into(PropertyValue& slot) {
        if (left() < 1) return false;
        const std::uint8_t m = *p;
        const auto size = number_size(m);
        if (!size) {
            std::string_view value;
            if (!text(value)) return false;
            if (slot.tag() == ValueTag::String) {
                slot.as_string().assign(value);
            } else {
                slot = PropertyValue::string(std::string(value));
            }
            return true;
        }
        if (left() < 1 + *size) return false;
        std::uint64_t raw = 0;  // the payload, big-endian
        for (std::size_t i = 1; i <= *size; ++i) raw = raw << 8 | p[i];
        p += 1 + *size;
        if (m <= 0x7f) {
            slot = PropertyValue::integer(m);
        } else if (m >= 0xe0) {
            slot = PropertyValue::integer(static_cast<std::int8_t>(m));
        } else if (m == 0xc0) {
            slot = PropertyValue::null();
        } else if (m == 0xc2 || m == 0xc3) {
            slot = PropertyValue::boolean(m == 0xc3);
        } else if (m == 0xca) {
            slot = PropertyValue::floating(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
        } else if (m == 0xcb) {
            slot = PropertyValue::floating(std::bit_cast<double>(raw));
        } else if (m >= 0xcc && m <= 0xcf) {
            slot = raw <= static_cast<std::uint64_t>(INT64_MAX) ? PropertyValue::integer(static_cast<std::int64_t>(raw))
                                                                : PropertyValue::floating(static_cast<double>(raw));
        } else {  // 0xd0..0xd3: sign-extended from its width
            const unsigned shift = 64 - 8 * static_cast<unsigned>(*size);
            slot = PropertyValue::integer(static_cast<std::int64_t>(raw << shift) >> shift);
        }
        return true;
    }
    // The element count of an array header (fixarray, array 16, array 32).
    bool array_length(std::size_t& count) {
        if (left() < 1) return false;
        const std::uint8_t m = *p;
        if ((m & 0xf0) == 0x90) {
            count = m & 0x0f;
            p += 1;
        } else if (m == 0xdc && left() >= 3) {
            count = static_cast<std::size_t>(p[1]) << 8 | p[2];
            p += 3;
        } else if (m == 0xdd && left() >= 5) {
            count = static_cast<std::size_t>(p[1]) << 24 | static_cast<std::size_t>(p[2]) << 16 |
                    static_cast<std::size_t>(p[3]) << 8 | p[4];
            p += 5;
        } else {
            return false;
        }
        return true;
    }
    // A float 32 item, as the general reader gives it back after widening it to 64 bits (a
    // signalling NaN comes back quiet).
    bool f32(float& out) {
        if (left() < 5 || *p != 0xca) return false;
        std::uint32_t bits = static_cast<std::uint32_t>(p[1]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
                             static_cast<std::uint32_t>(p[3]) << 8 | p[4];
        if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) bits |= 0x00400000u;
        out = std::bit_cast<float>(bits);
        p += 5;
        return true;
    }
};

}  // namespace vetchdb::records
