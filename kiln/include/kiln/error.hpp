// kiln::Error: the engine's one error type, and the operating-system IO error it may carry.
// Every fallible engine operation returns base::Result<T, kiln::Error>. The display texts are
// part of the engine's contract: the storage adapter shows them to users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "kiln/ivec.hpp"
#include "kiln/types.hpp"

namespace kiln {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    WriteZero,
    Interrupted,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

// "NotFound", "UnexpectedEof", ...
const char* io_error_kind_name(IoErrorKind kind);

// An IO error: either one reported by the OS (errno) or one built by the engine with a kind and
// a message of its own.
class IoError {
public:
    static IoError from_errno(int code);
    static IoError custom(IoErrorKind kind, std::string message);

    IoErrorKind kind() const { return kind_; }
    std::optional<int> os_code() const { return os_code_; }
    // "No such file or directory (os error 2)" for OS errors, the message for custom ones.
    std::string display() const;
    // `Os { code: 2, kind: NotFound, message: "No such file or directory" }` or
    // `Custom { kind: Other, error: "..." }`.
    std::string debug() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoErrorKind kind_ = IoErrorKind::Other;
    std::optional<int> os_code_;
    std::string message_;
};

IoErrorKind io_error_kind_from_errno(int code);

class Error {
public:
    struct CollectionNotFound { IVec name; };
    struct Unsupported { std::string message; };
    struct ReportableBug { std::string message; };
    struct Io { IoError error; };
    struct Corruption { std::optional<DiskPtr> at; };

    enum class Kind : std::uint8_t { CollectionNotFound, Unsupported, ReportableBug, Io, Corruption };

    static Error collection_not_found(IVec name) { return Error(CollectionNotFound{std::move(name)}); }
    static Error unsupported(std::string message) { return Error(Unsupported{std::move(message)}); }
    static Error reportable_bug(std::string message) {
        return Error(ReportableBug{std::move(message)});
    }
    static Error io(IoError error) { return Error(Io{std::move(error)}); }
    static Error io_errno(int code) { return io(IoError::from_errno(code)); }
    static Error io_custom(IoErrorKind kind, std::string message) {
        return io(IoError::custom(kind, std::move(message)));
    }
    static Error corruption(std::optional<DiskPtr> at = std::nullopt) {
        return Error(Corruption{at});
    }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool is_io() const { return kind() == Kind::Io; }
    bool is_corruption() const { return kind() == Kind::Corruption; }
    const IoError* io_error() const { return std::get_if<Io>(&value_) ? &std::get<Io>(value_).error : nullptr; }
    std::optional<DiskPtr> corruption_at() const;
    const auto& value() const { return value_; }

    // The display text, e.g. "Collection [97, 98, 99] does not exist".
    std::string to_string() const;
    // The debug form, e.g. `Corruption { at: Some(Inline(5)), bt: () }`.
    std::string debug() const;

    // The copy handed out of a shared slot (the engine-wide error): an IO error becomes a new
    // one of the same kind whose message is the debug form of the original.
    Error shared_copy() const;

    friend bool operator==(const Error& a, const Error& b);

private:
    using Value = std::variant<CollectionNotFound, Unsupported, ReportableBug, Io, Corruption>;
    explicit Error(Value v) : value_(std::move(v)) {}
    Value value_;
};

template <class T>
using Result = base::Result<T, Error>;

}  // namespace kiln
