// Error kinds of the full-text engine. Every fallible engine operation returns
// base::Result<T, WendexError>; the directories report the narrower storage kinds
// (OpenReadError, OpenWriteError, DeleteFileError, LockAcquisitionError, OpenDirectoryError),
// which travel up unchanged inside a WendexError.
//
// Each kind has a display text (to_string) and a debug form (debug): the variant name, then
// positional fields in parentheses or named fields as "{ name: value, ... }"; texts and paths as
// quoted, escaped literals; absent optionals as None, present ones as Some(...). The display
// texts reach users (the database wraps them into its own errors), so they are fixed exactly.
// Paths are the caller's relative paths, never joined absolute ones. I/O errors are held shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/directory/version.hpp"

namespace wendex {

// Two incompatibilities between an index and this engine. Its one rendering serves as both
// display text and debug form.
struct IndexIncompatibility {
    enum class Kind : std::uint8_t { VersionMismatch, CompressionFormatMismatch };
    Kind kind = Kind::VersionMismatch;
    Version library_version;        // VersionMismatch
    Version index_version;          // VersionMismatch
    std::string library_compression;  // CompressionFormatMismatch
    std::string index_compression;    // CompressionFormatMismatch

    static IndexIncompatibility version_mismatch(Version library, Version index);
    static IndexIncompatibility compression_mismatch(std::string library, std::string index);
    std::string to_string() const;
    std::string debug() const { return to_string(); }
};

struct OpenReadError {
    enum class Kind : std::uint8_t { FileDoesNotExist, IoError, IncompatibleIndex };
    Kind kind = Kind::FileDoesNotExist;
    std::string filepath;
    SharedIoError io_error;                               // IoError
    std::optional<IndexIncompatibility> incompatibility;  // IncompatibleIndex

    static OpenReadError file_does_not_exist(std::string path);
    static OpenReadError io(IoError error, std::string path);
    static OpenReadError incompatible(IndexIncompatibility incompatibility);
    std::string debug() const;
};

struct OpenWriteError {
    enum class Kind : std::uint8_t { FileAlreadyExists, IoError };
    Kind kind = Kind::FileAlreadyExists;
    std::string filepath;
    SharedIoError io_error;  // IoError

    static OpenWriteError file_already_exists(std::string path);
    static OpenWriteError io(IoError error, std::string path);
    std::string debug() const;
};

struct DeleteFileError {
    enum class Kind : std::uint8_t { FileDoesNotExist, IoError };
    Kind kind = Kind::FileDoesNotExist;
    std::string filepath;
    SharedIoError io_error;  // IoError

    static DeleteFileError file_does_not_exist(std::string path);
    static DeleteFileError io(IoError error, std::string path);
    std::string debug() const;
};

struct LockAcquisitionError {
    enum class Kind : std::uint8_t { LockBusy, IoError };
    Kind kind = Kind::LockBusy;
    SharedIoError io_error;  // IoError

    static LockAcquisitionError lock_busy() { return {}; }
    static LockAcquisitionError io(IoError error);
    std::string debug() const;
};

struct OpenDirectoryError {
    enum class Kind : std::uint8_t { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
    Kind kind = Kind::DoesNotExist;
    std::string path;        // DoesNotExist, NotADirectory, IoError (directory_path)
    SharedIoError io_error;  // FailedToCreateTempDir, IoError

    static OpenDirectoryError does_not_exist(std::string path);
    static OpenDirectoryError not_a_directory(std::string path);
    static OpenDirectoryError failed_to_create_temp_dir(IoError error);
    static OpenDirectoryError io(IoError error, std::string directory_path);
    std::string to_string() const;
    std::string debug() const;
};

// Damaged data: an optional file path and a comment. Debug form (written by hand):
// "Data corruption (in file `\"path\"`): <comment>." or, without a path,
// "Data corruption: <comment>.".
struct DataCorruption {
    std::optional<std::string> filepath;
    std::string comment;

    static DataCorruption in_file(std::string path, std::string comment);
    static DataCorruption comment_only(std::string comment);
    std::string debug() const;
};

// Type codes of stored document values, by name in both display and debug forms.
enum class DocumentValueType : std::uint8_t {
    Null, String, U64, I64, F64, DateTime, Facet, Bytes, IpAddr, Bool, PreTokStr, Array, Object,
    JSONObject,
};
std::string_view document_value_type_name(DocumentValueType type);

struct DeserializeError {
    enum class Kind : std::uint8_t {
        UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion,
    };
    Kind kind = Kind::Custom;
    DocumentValueType expected = DocumentValueType::Null;  // UnsupportedType (the type), TypeMismatch
    DocumentValueType actual = DocumentValueType::Null;    // TypeMismatch
    SharedIoError io_error;                                // CorruptedValue
    std::string message;                                   // Custom
    std::uint32_t found_version = 0;                       // UnsupportedVersion
    std::uint32_t max_supported_version = 0;               // UnsupportedVersion

    static DeserializeError unsupported_type(DocumentValueType type);
    static DeserializeError type_mismatch(DocumentValueType expected, DocumentValueType actual);
    static DeserializeError corrupted_value(IoError error);
    static DeserializeError custom(std::string message);
    static DeserializeError unsupported_version(std::uint32_t found, std::uint32_t max_supported);
    std::string to_string() const;
    std::string debug() const;
};

struct DateHistogramParseError {
    enum class Kind : std::uint8_t {
        UnitNotRecognized, NumberMissing, UnitMissing, InvalidOffset, OutOfBounds,
    };
    Kind kind = Kind::UnitNotRecognized;
    std::string text;
    std::string debug() const;
};

struct AggregationError {
    enum class Kind : std::uint8_t {
        InternalError, InvalidRequest, DateHistogramParseError, MemoryExceeded, BucketLimitExceeded,
    };
    Kind kind = Kind::InternalError;
    std::string text;                      // InternalError, InvalidRequest
    DateHistogramParseError date_histogram;  // DateHistogramParseError
    std::uint64_t memory_limit = 0;        // MemoryExceeded (bytes)
    std::uint64_t memory_current = 0;      // MemoryExceeded (bytes)
    std::uint32_t bucket_limit = 0;        // BucketLimitExceeded
    std::uint32_t bucket_current = 0;      // BucketLimitExceeded

    static AggregationError internal(std::string text);
    static AggregationError invalid_request(std::string text);
    static AggregationError date_histogram_parse(DateHistogramParseError error);
    static AggregationError memory_exceeded(std::uint64_t limit, std::uint64_t current);
    static AggregationError bucket_limit_exceeded(std::uint32_t limit, std::uint32_t current);
    std::string to_string() const;
    std::string debug() const;
};

class WendexError {
public:
    // Declaration order of the variants.
    enum class Kind : std::uint8_t {
        AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError, IndexAlreadyExists,
        LockFailure, IoError, DataCorruption, Poisoned, FieldNotFound, InvalidArgument,
        ErrorInThread, IndexBuilderMissingArgument, SchemaError, SystemError, IncompatibleIndex,
        InternalError, DeserializeError,
    };

    // Conversions into the variant of the same name.
    WendexError(AggregationError e);
    WendexError(OpenDirectoryError e);
    WendexError(OpenReadError e);
    WendexError(OpenWriteError e);
    WendexError(DataCorruption e);
    WendexError(DeserializeError e);
    WendexError(IndexIncompatibility e);  // -> IncompatibleIndex
    WendexError(IoError e);               // -> IoError, moved into a new shared holder
    WendexError(SharedIoError e);         // -> IoError

    static WendexError lock_failure(LockAcquisitionError error, std::optional<std::string> context);
    static WendexError index_already_exists();
    static WendexError poisoned();
    static WendexError field_not_found(std::string field_name);
    static WendexError invalid_argument(std::string text);
    static WendexError error_in_thread(std::string text);
    static WendexError index_builder_missing_argument(std::string argument);
    static WendexError schema_error(std::string text);
    static WendexError system_error(std::string text);
    static WendexError internal_error(std::string text);

    Kind kind() const { return kind_; }
    // Payload accessors: null when the error is of another kind.
    const OpenReadError* open_read_error() const { return std::get_if<OpenReadError>(&payload_); }
    const OpenWriteError* open_write_error() const { return std::get_if<OpenWriteError>(&payload_); }
    const OpenDirectoryError* open_directory_error() const {
        return std::get_if<OpenDirectoryError>(&payload_);
    }
    const DataCorruption* data_corruption() const { return std::get_if<DataCorruption>(&payload_); }
    const DeserializeError* deserialize_error() const {
        return std::get_if<DeserializeError>(&payload_);
    }
    const AggregationError* aggregation_error() const {
        return std::get_if<AggregationError>(&payload_);
    }
    const IndexIncompatibility* incompatibility() const {
        return std::get_if<IndexIncompatibility>(&payload_);
    }
    const SharedIoError* io_error() const { return std::get_if<SharedIoError>(&payload_); }
    const LockAcquisitionError* lock_error() const;
    const std::optional<std::string>* lock_context() const;
    // The text payload of FieldNotFound, InvalidArgument, ErrorInThread,
    // IndexBuilderMissingArgument, SchemaError, SystemError and InternalError.
    const std::string* text() const { return std::get_if<std::string>(&payload_); }

    std::string to_string() const;
    std::string debug() const;

private:
    struct LockFailure {
        LockAcquisitionError error;
        std::optional<std::string> context;
    };
    WendexError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
    explicit WendexError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::variant<std::monostate, std::string, SharedIoError, OpenDirectoryError, OpenReadError,
                 OpenWriteError, LockFailure, DataCorruption, IndexIncompatibility,
                 DeserializeError, AggregationError>
        payload_;
};

template <class T>
using WendexResult = base::Result<T, WendexError>;

}  // namespace wendex
