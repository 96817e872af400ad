// Display and debug forms of kiln::Error and of the IO errors it carries.
#include "kiln/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fatal.hpp"

namespace kiln {

// Only valid on a blob pointer: for an inline one it ends the process through fatal instead of
// returning an error, so callers check is_blob first.
Lsn DiskPtr::blob() const {
    if (!is_blob()) fatal("blob called on Internal disk pointer");
    return blob_lsn;
}

// An inline pointer at offset 512 prints as Inline(512); a blob pointer with blob_lsn 7 at the
// same offset prints as Blob(512, 7).
std::string DiskPtr::debug() const {
    return is_inline() ? fmt::format("Inline({})", offset)
                       : fmt::format("Blob({}, {})", offset, blob_lsn);
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The return after it covers a value outside the enumerators.
const char* io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Other: return "Other";
    }
    return "Other";
}

// EACCES and EPERM share one kind, and unlisted codes fall to Other, so the kind alone cannot give
// the errno back; from_errno stores the code beside it. No errno maps to WriteZero or
// UnexpectedEof: pwrite_all and pread_exact pass those kinds themselves.
IoErrorKind io_error_kind_from_errno(int code) {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Other;
    }
}

IoError IoError::from_errno(int code) {
    IoError e;
    e.kind_ = io_error_kind_from_errno(code);
    e.os_code_ = code;
    char buf[256];
    // The GNU strerror_r may return a static string and leave buf untouched, so the returned
    // pointer is used, not buf.
    e.message_ = strerror_r(code, buf, sizeof buf);
    return e;
}

// os_code_ stays empty here, which is what makes display print the bare message and debug choose
// the Custom form.
IoError IoError::custom(IoErrorKind kind, std::string message) {
    IoError e;
    e.kind_ = kind;
    e.message_ = std::move(message);
    return e;
}

std::string IoError::display() const {
    // With ENOENT on Linux this gives: No such file or directory (os error 2).
    if (os_code_) return fmt::format("{} (os error {})", message_, *os_code_);
    return message_;
}

namespace {
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Only quotes and backslashes are escaped, so that the closing quote stays unambiguous;
        // control characters such as newlines pass through unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

std::string IoError::debug() const {
    // Doubled braces are fmt's escape for a literal brace, so the text reads Os { code: 2, kind:
    // NotFound, message: ... }.
    if (os_code_)
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_,
                           io_error_kind_name(kind_), quoted(message_));
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_),
                       quoted(message_));
}

std::optional<DiskPtr> Error::corruption_at() const {
    if (auto* c = std::get_if<Corruption>(&value_)) return c->at;
    return std::nullopt;
}

namespace {
// Wraps the pointer's own debug form: Some(Inline(512)), or None when there is no position.
std::string ptr_debug(const std::optional<DiskPtr>& at) {
    return at ? fmt::format("Some({})", at->debug()) : std::string("None");
}
}  // namespace

std::string Error::to_string() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // The last branch takes whatever alternative is left and reads its `at`, so a new
            // alternative without that member stops compiling here until it gets a branch.
            if constexpr (std::is_same_v<V, CollectionNotFound>)
                return fmt::format("Collection {} does not exist", v.name.debug());
            else if constexpr (std::is_same_v<V, Unsupported>)
                return fmt::format("Unsupported: {}", v.message);
            else if constexpr (std::is_same_v<V, ReportableBug>)
                return fmt::format("Unexpected bug has happened: {}. PLEASE REPORT THIS BUG!",
                                   v.message);
            else if constexpr (std::is_same_v<V, Io>)
                return fmt::format("IO error: {}", v.error.display());
            else
                return fmt::format("Read corrupted data at file offset {} backtrace ()",
                                   ptr_debug(v.at));
        },
        value_);
}

std::string Error::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // Unlike to_string, free text is quoted and escaped here, and an IO error uses its
            // debug form, which includes the kind.
            if constexpr (std::is_same_v<V, CollectionNotFound>)
                return fmt::format("CollectionNotFound({})", v.name.debug());
            else if constexpr (std::is_same_v<V, Unsupported>)
                return fmt::format("Unsupported({})", quoted(v.message));
            else if constexpr (std::is_same_v<V, ReportableBug>)
                return fmt::format("ReportableBug({})", quoted(v.message));
            else if constexpr (std::is_same_v<V, Io>)
                return fmt::format("Io({})", v.error.debug());
            else
                return fmt::format("Corruption {{ at: {}, bt: () }}", ptr_debug(v.at));
        },
        value_);
}

// An IO error is rebuilt as a custom one with the same kind, its message being the original's
// debug text. The OS code thus survives only inside that text, and copying a copy wraps it once
// more. Other errors are copied as they are.
Error Error::shared_copy() const {
    if (auto* io = std::get_if<Io>(&value_))
        return Error::io(IoError::custom(io->error.kind(), io->error.debug()));
    return *this;
}

bool operator==(const Error& a, const Error& b) {
    // Must come before the visit: std::get throws when b holds a different alternative from a.
    if (a.kind() != b.kind()) return false;
    return std::visit(
        [&](const auto& va) -> bool {
            using V = std::decay_t<decltype(va)>;
            const auto& vb = std::get<V>(b.value_);
            if constexpr (std::is_same_v<V, Error::CollectionNotFound>) return va.name == vb.name;
            else if constexpr (std::is_same_v<V, Error::Io>) return va.error == vb.error;
            else if constexpr (std::is_same_v<V, Error::Corruption>) return va.at == vb.at;
            else return va.message == vb.message;
        },
        a.value_);
}

}  // namespace kiln
