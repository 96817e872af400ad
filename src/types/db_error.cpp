// Display texts of DbError and IoError.
#include "types/db_error.hpp"

#include <cstring>

#include "base/file_target.hpp"

namespace vetchdb {

// Builds the errors that carry more than a message and turns every error into its display text.
// The storage, io and transaction_not_active factories start from the private default constructor
// and fill in the fields their kind needs. DbError::to_string then chooses a prefix by kind,
// handing Io errors to IoError::to_string. The key-value error's class is kept for callers but
// does not appear in the text.
std::string_view kv_error_kind_name(KvErrorKind kind) {
    switch (kind) {
        case KvErrorKind::Io: return "Io";
        case KvErrorKind::Corruption: return "Corruption";
        case KvErrorKind::General: return "General";
        case KvErrorKind::Unsupported: return "Unsupported";
        case KvErrorKind::Internal: return "Internal";
    }
    return "General";
}

std::string IoError::to_string() const {
    if (os_error == 0) return message;
    // Tested before strerror_r because this value marks a path refused by the program, not a
    // failure the system can describe.
    if (os_error == base::kEmbeddedNul) return base::file_error_text(os_error);
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* text = ::strerror_r(os_error, buf, sizeof buf);
    // On Linux, os_error 2 gives "No such file or directory (os error 2)"; message is ignored on
    // this path.
    return fmt::format("{} (os error {})", text, os_error);
}

DbError::DbError(DbErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

// A KvError with message "bad block" and class Corruption becomes kind Storage, shown as "Storage
// error: bad block", with the class still available from kv_kind().
DbError DbError::storage(KvError e) {
    DbError err;
    err.kind_ = DbErrorKind::Storage;
    err.message_ = std::move(e.message);
    err.kv_kind_ = e.kind;
    return err;
}

// Number and message are both kept, since io_error() rebuilds the IoError from them when the text
// is needed.
DbError DbError::io(IoError e) {
    DbError err;
    err.kind_ = DbErrorKind::Io;
    err.message_ = std::move(e.message);
    err.os_error_ = e.os_error;
    return err;
}

DbError DbError::transaction_not_active() {
    DbError err;
    err.kind_ = DbErrorKind::TransactionNotActive;
    return err;
}

// Io, TransactionNotActive and Other return directly; the other kinds set a prefix and share the
// ending. With no default case, compilers that warn about unhandled enumerators can point to a
// newly added kind.
std::string DbError::to_string() const {
    std::string_view prefix;
    switch (kind_) {
        case DbErrorKind::NodeNotFound: prefix = "Node not found: "; break;
        case DbErrorKind::EdgeNotFound: prefix = "Edge not found: "; break;
        case DbErrorKind::Storage: prefix = "Storage error: "; break;
        case DbErrorKind::Io: return "IO error: " + io_error().to_string();
        case DbErrorKind::Serialization: prefix = "Serialization error: "; break;
        case DbErrorKind::InvalidKeyFormat: prefix = "Invalid key format: "; break;
        case DbErrorKind::TransactionNotActive: return "Transaction is not active";
        case DbErrorKind::TransactionConflict: prefix = "Transaction conflict: "; break;
        case DbErrorKind::Deadlock: prefix = "Deadlock detected: "; break;
        case DbErrorKind::Concurrency: prefix = "Concurrency error: "; break;
        case DbErrorKind::QueryParse: prefix = "Query parse error: "; break;
        case DbErrorKind::RdfParse: prefix = "RDF parse error: "; break;
        case DbErrorKind::QueryExecution: prefix = "Query execution error: "; break;
        case DbErrorKind::QueryPlanning: prefix = "Query planning error: "; break;
        case DbErrorKind::SketchNotFound: prefix = "Sketch not found: "; break;
        case DbErrorKind::InvalidSketch: prefix = "Invalid sketch: "; break;
        case DbErrorKind::InvalidCommit: prefix = "Invalid commit: "; break;
        case DbErrorKind::SemanticValidation: prefix = "Semantic validation error: "; break;
        case DbErrorKind::Index: prefix = "Index error: "; break;
        case DbErrorKind::AmbiguousUpsertKey: prefix = "Ambiguous upsert key: "; break;
        case DbErrorKind::Other: return message_;
    }
    // For example, NodeNotFound with message "42" gives "Node not found: 42".
    std::string out(prefix);
    out += message_;
    return out;
}

}  // namespace vetchdb
