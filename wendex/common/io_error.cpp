// I/O error kinds, their names and the display and debug texts.
#include "wendex/common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace wendex {

// Builds I/O error values in three forms and renders each as display or debug text. An errno value
// is mapped to a kind and kept beside it, a custom error carries its own message, and a bare kind
// has neither. Both renderers test for the OS code first, then for the custom flag, and fall back
// to the kind alone. The system's message text is looked up at rendering time, not stored, and the
// debug form quotes messages through the shared escaping routine.
std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::NotADirectory: return "NotADirectory";
        case IoErrorKind::IsADirectory: return "IsADirectory";
        case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
        case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
        case IoErrorKind::StorageFull: return "StorageFull";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Other: return "Other";
        case IoErrorKind::Uncategorized: return "Uncategorized";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind lacks a case.
    return "Other";
}

// Supplies the display text of bare kinds only; OS and custom errors bring their own wording. A
// new kind needs an entry both here and in the name table.
std::string_view io_error_kind_description(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "entity not found";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::WouldBlock: return "operation would block";
        case IoErrorKind::NotADirectory: return "not a directory";
        case IoErrorKind::IsADirectory: return "is a directory";
        case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
        case IoErrorKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
        case IoErrorKind::StorageFull: return "no storage space";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::InvalidData: return "invalid data";
        case IoErrorKind::TimedOut: return "timed out";
        case IoErrorKind::WriteZero: return "write zero";
        case IoErrorKind::Interrupted: return "operation interrupted";
        case IoErrorKind::Unsupported: return "unsupported";
        case IoErrorKind::UnexpectedEof: return "unexpected end of file";
        case IoErrorKind::OutOfMemory: return "out of memory";
        case IoErrorKind::Other: return "other error";
        case IoErrorKind::Uncategorized: return "uncategorized error";
    }
    return "other error";
}

namespace {

// The mapping loses detail, since EACCES and EPERM share a kind and unlisted codes such as EPIPE
// become Uncategorized. The raw code therefore stays in the error.
IoErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        // EWOULDBLOCK has the same value on Linux, so a separate case for it would be a duplicate
        // label.
        case EAGAIN: return IoErrorKind::WouldBlock;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case ENOSPC: return IoErrorKind::StorageFull;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Uncategorized;
    }
}

std::string strerror_text(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    // Uses the returned pointer, not the buffer, and copies the text before the buffer goes out of
    // scope.
    return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace

// Leaves message_ empty, so message() gives nothing for these errors; the readable text comes from
// to_string().
IoError IoError::from_errno(int code) {
    IoError error;
    error.kind_ = kind_of_errno(code);
    error.os_code_ = code;
    return error;
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
    IoError error;
    error.kind_ = kind;
    error.message_ = std::move(message);
    // The flag, not the message, marks the form: a custom error with an empty message still
    // displays that empty message instead of the kind's description. It also makes such an error
    // compare unequal to a bare kind.
    error.custom_ = true;
    return error;
}

IoError IoError::from_kind(IoErrorKind kind) {
    IoError error;
    error.kind_ = kind;
    return error;
}

std::string IoError::to_string() const {
    // Tests whether a code is present, not whether it is nonzero, so an error built from code 0 is
    // still shown as an OS error.
    if (os_code_) return fmt::format("{} (os error {})", strerror_text(*os_code_), *os_code_);
    if (custom_) return message_;
    return std::string(io_error_kind_description(kind_));
}

std::string IoError::debug() const {
    if (os_code_) {
        // Doubled braces are fmt's escape for literal ones, so the output has single braces around
        // the fields.
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_,
                           io_error_kind_name(kind_), debug_quote(strerror_text(*os_code_)));
    }
    if (custom_) {
        return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_),
                           debug_quote(message_));
    }
    return fmt::format("Kind({})", io_error_kind_name(kind_));
}

std::string debug_quote(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes can make the string grow further.
    out.reserve(text.size() + 2);
    out.push_back('"');
    // Unsigned, so that bytes from 0x80 up are not taken for values below 0x20. Multi-byte UTF-8
    // sequences therefore pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// Built as a custom error, so it displays this message and not the kind's "unexpected end of
// file".
IoError unexpected_eof_error() {
    return IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

IoError write_zero_error() {
    return IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer");
}

}  // namespace wendex
