// DbError: the one error type of the database, and the key-value layer's error it may carry.
//
// Every fallible operation of the database returns base::Result<T, DbError>. The text form
// (to_string / fmt) is what users see: the variant's prefix followed by the payload's text.
// Values own their payload; copying and moving copy or move the message.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vetchdb {

// Classes of failures of the embedded key-value engine, as the storage adapter reports them.
enum class KvErrorKind : std::uint8_t { Io, Corruption, General, Unsupported, Internal };

std::string_view kv_error_kind_name(KvErrorKind kind);

// The key-value layer's error: the engine's own text plus its class. Only `message` is shown.
struct KvError {
    std::string message;
    KvErrorKind kind = KvErrorKind::General;
};

// An operating-system error kept whole: its error number (0 when the program raised it itself)
// and, for program-raised errors, its own message. Displayed as the OS description followed by
// " (os error N)", or as the message alone. The file helpers' base::kEmbeddedNul (a path holding
// a NUL byte, refused before any system call) is displayed as "embedded null byte".
struct IoError {
    int os_error = 0;
    std::string message;

    static IoError from_errno(int err) { return IoError{err, {}}; }
    static IoError custom(std::string msg) { return IoError{0, std::move(msg)}; }
    std::string to_string() const;
};

enum class DbErrorKind : std::uint8_t {
    NodeNotFound,
    EdgeNotFound,
    Storage,
    Io,
    Serialization,
    InvalidKeyFormat,
    TransactionNotActive,
    TransactionConflict,
    Deadlock,
    Concurrency,
    QueryParse,
    RdfParse,
    QueryExecution,
    QueryPlanning,
    SketchNotFound,
    InvalidSketch,
    InvalidCommit,
    SemanticValidation,
    Index,
    AmbiguousUpsertKey,
    Other,
};

class DbError {
public:
    // Variants whose payload is a message text (every one except Storage, Io and
    // TransactionNotActive).
    DbError(DbErrorKind kind, std::string message);

    static DbError node_not_found(std::string m) { return {DbErrorKind::NodeNotFound, std::move(m)}; }
    static DbError edge_not_found(std::string m) { return {DbErrorKind::EdgeNotFound, std::move(m)}; }
    static DbError storage(KvError e);
    static DbError io(IoError e);
    static DbError serialization(std::string m) { return {DbErrorKind::Serialization, std::move(m)}; }
    static DbError invalid_key_format(std::string m) { return {DbErrorKind::InvalidKeyFormat, std::move(m)}; }
    static DbError transaction_not_active();
    static DbError transaction_conflict(std::string m) { return {DbErrorKind::TransactionConflict, std::move(m)}; }
    static DbError deadlock(std::string m) { return {DbErrorKind::Deadlock, std::move(m)}; }
    static DbError concurrency(std::string m) { return {DbErrorKind::Concurrency, std::move(m)}; }
    static DbError query_parse(std::string m) { return {DbErrorKind::QueryParse, std::move(m)}; }
    static DbError rdf_parse(std::string m) { return {DbErrorKind::RdfParse, std::move(m)}; }
    static DbError query_execution(std::string m) { return {DbErrorKind::QueryExecution, std::move(m)}; }
    static DbError query_planning(std::string m) { return {DbErrorKind::QueryPlanning, std::move(m)}; }
    static DbError sketch_not_found(std::string m) { return {DbErrorKind::SketchNotFound, std::move(m)}; }
    static DbError invalid_sketch(std::string m) { return {DbErrorKind::InvalidSketch, std::move(m)}; }
    static DbError invalid_commit(std::string m) { return {DbErrorKind::InvalidCommit, std::move(m)}; }
    static DbError semantic_validation(std::string m) { return {DbErrorKind::SemanticValidation, std::move(m)}; }
    static DbError index(std::string m) { return {DbErrorKind::Index, std::move(m)}; }
    static DbError ambiguous_upsert_key(std::string m) { return {DbErrorKind::AmbiguousUpsertKey, std::move(m)}; }
    static DbError other(std::string m) { return {DbErrorKind::Other, std::move(m)}; }

    DbErrorKind kind() const { return kind_; }
    // The payload text: the message, the KvError's message for Storage, the IoError's own
    // message for Io (empty for OS errors), empty for TransactionNotActive.
    const std::string& message() const { return message_; }
    // Meaningful for Storage only.
    KvErrorKind kv_kind() const { return kv_kind_; }
    // Meaningful for Io only.
    IoError io_error() const { return IoError{os_error_, message_}; }

    // The display text.
    std::string to_string() const;

private:
    DbError() = default;
    DbErrorKind kind_ = DbErrorKind::Other;
    std::string message_;
    KvErrorKind kv_kind_ = KvErrorKind::General;
    int os_error_ = 0;
};

}  // namespace vetchdb

template <>
struct fmt::formatter<vetchdb::DbError> : fmt::formatter<std::string_view> {
    auto format(const vetchdb::DbError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
