// Texts of the FST errors.
#include "wendex/fst/error.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace wendex::fst {

// Builds FST error values and turns them into readable text. The static makers set a kind and fill
// the fields that kind needs, and to_string switches on the kind to read those same fields back.
// Keys pass through format_key, which prints valid UTF-8 as text and other bytes as decimal
// numbers, so the bytes FF 01 become [255, 1]. Error holds either an FstError or an I/O error and
// forwards to whichever is present.
std::string format_key(std::span<const std::uint8_t> key) {
    if (base::is_valid_utf8(key)) return std::string(key.begin(), key.end());
    return fmt::format("[{}]", fmt::join(key, ", "));
}

FstError FstError::version_mismatch(std::uint64_t expected, std::uint64_t found) {
    FstError e;
    e.kind = FstErrorKind::VersionMismatch;
    e.expected_version = expected;
    e.found_version = found;
    return e;
}

// Sets no kind itself, so the result carries the one a default-constructed FstError has.
FstError FstError::format() { return FstError{}; }

FstError FstError::duplicate_key(std::span<const std::uint8_t> key) {
    FstError e;
    e.kind = FstErrorKind::DuplicateKey;
    // Copied, because the span only borrows the caller's bytes and the error can outlive them.
    e.key.assign(key.begin(), key.end());
    return e;
}

FstError FstError::out_of_order(std::span<const std::uint8_t> previous,
                                std::span<const std::uint8_t> key) {
    FstError e;
    e.kind = FstErrorKind::OutOfOrder;
    e.key.assign(key.begin(), key.end());
    e.previous.assign(previous.begin(), previous.end());
    return e;
}

std::string FstError::to_string() const {
    switch (kind) {
        case FstErrorKind::VersionMismatch:
            return fmt::format(
                "Error opening FST: expected API version {}, got API version {}.\n"
                "It looks like the data you are trying to open is either not an FST or it\n"
                "was produced by a different version of the FST format library. You will\n"
                "either need to read it with the version of the library that wrote it, or\n"
                "regenerate the FST.",
                expected_version, found_version);
        case FstErrorKind::Format:
            return "Error opening FST: An unknown error occurred. This usually means you're "
                   "trying\nto read data that isn't actually an encoded FST.";
        case FstErrorKind::DuplicateKey:
            return fmt::format("Error inserting duplicate key: {}.", format_key(key));
        case FstErrorKind::OutOfOrder:
            return fmt::format(
                "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
                "inserted in lexicographic order.",
                format_key(key), format_key(previous));
    }
    // Reached only when kind matches none of the cases above.
    return {};
}

std::string Error::to_string() const {
    if (const auto* f = fst()) return f->to_string();
    // io() is dereferenced unchecked, so it must be non-null whenever fst() is null.
    return io()->to_string();
}

std::string Error::debug() const {
    if (const auto* f = fst()) return "Fst(" + f->to_string() + ")";
    return "Io(" + io()->to_string() + ")";
}

}  // namespace wendex::fst
