// I/O error values of the full-text engine: a kind plus either an operating-system error code or
// a custom message. Every low-level reader reports failures this way (InvalidData for malformed
// data, UnexpectedEof for data that ends too early, ...); higher levels wrap them into
// WendexError kinds. Errors are plain values; where several owners need one error it is held
// shared (SharedIoError).
//
// Text forms:
//   display:  OS error  -> "<strerror text> (os error <code>)"; custom -> the message;
//             kind only -> the kind's description ("entity not found", ...).
//   debug:    OS error  -> Os { code: 2, kind: NotFound, message: "No such file or directory" }
//             custom    -> Custom { kind: InvalidData, error: "<message>" }
//             kind only -> Kind(NotFound)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wendex {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    StorageFull,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
    Uncategorized,
};

// The kind's variant name ("NotFound", "InvalidData", ...).
std::string_view io_error_kind_name(IoErrorKind kind);
// The kind's description ("entity not found", "invalid data", ...).
std::string_view io_error_kind_description(IoErrorKind kind);

class IoError {
public:
    // From an errno value; the kind follows the code (ENOENT -> NotFound, EEXIST -> AlreadyExists...).
    static IoError from_errno(int code);
    // Kind and message chosen by the engine ("failed to fill whole buffer", ...).
    static IoError custom(IoErrorKind kind, std::string message);
    // A bare kind without message.
    static IoError from_kind(IoErrorKind kind);

    IoErrorKind kind() const { return kind_; }
    std::optional<int> raw_os_error() const { return os_code_; }
    // The custom message (empty for OS and bare-kind errors).
    const std::string& message() const { return message_; }

    std::string to_string() const;  // display text
    std::string debug() const;      // debug form

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoErrorKind kind_ = IoErrorKind::Other;
    std::optional<int> os_code_;
    std::string message_;
    bool custom_ = false;
};

using SharedIoError = std::shared_ptr<const IoError>;

inline SharedIoError share(IoError error) {
    return std::make_shared<const IoError>(std::move(error));
}

// Debug form of a text: a double-quoted literal with \" \\ \n \r \t \0 escaped and other control
// characters as \u{hex}. Used by every debug rendering of the engine (paths, messages, contents).
std::string debug_quote(std::string_view text);

// Common errors of the byte readers.
IoError unexpected_eof_error();  // UnexpectedEof "failed to fill whole buffer"
IoError write_zero_error();      // WriteZero "failed to write whole buffer"

}  // namespace wendex
