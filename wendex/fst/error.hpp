// Errors of the FST library: the format errors of opening and building (`FstError`) and the
// I/O errors of the writer a builder writes to.
//
// Display form: the inner text. Debug form: the variant name and the inner text in parentheses,
// "Fst(<text>)" or "Io(<text>)"; the term dictionary embeds the debug form in its own message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wendex/common/io_error.hpp"

namespace wendex::fst {

enum class FstErrorKind : std::uint8_t { VersionMismatch, Format, DuplicateKey, OutOfOrder };

struct FstError {
    FstErrorKind kind = FstErrorKind::Format;
    std::uint64_t expected_version = 0;  // VersionMismatch
    std::uint64_t found_version = 0;     // VersionMismatch
    std::vector<std::uint8_t> key;       // DuplicateKey, OutOfOrder (the new key)
    std::vector<std::uint8_t> previous;  // OutOfOrder

    static FstError version_mismatch(std::uint64_t expected, std::uint64_t found);
    static FstError format();
    static FstError duplicate_key(std::span<const std::uint8_t> key);
    static FstError out_of_order(std::span<const std::uint8_t> previous,
                                 std::span<const std::uint8_t> key);

    std::string to_string() const;
};

class Error {
public:
    Error(FstError error) : inner_(std::move(error)) {}  // NOLINT: implicit by design
    Error(IoError error) : inner_(std::move(error)) {}   // NOLINT

    bool is_fst() const { return std::holds_alternative<FstError>(inner_); }
    const FstError* fst() const { return std::get_if<FstError>(&inner_); }
    const IoError* io() const { return std::get_if<IoError>(&inner_); }

    std::string to_string() const;  // display form
    std::string debug() const;      // "Fst(...)" / "Io(...)"

private:
    std::variant<FstError, IoError> inner_;
};

// A key as messages show it: its text when it is valid UTF-8, else "[1, 2, 255]".
std::string format_key(std::span<const std::uint8_t> key);

}  // namespace wendex::fst
