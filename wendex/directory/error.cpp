// Display texts and debug forms of the engine's error kinds.
#include "wendex/directory/error.hpp"

#include <fmt/format.h>

#include "wendex/common/byte_count.hpp"

namespace wendex {

namespace {

// Builds the engine's error values and renders them as text. Each error is a kind tag plus the
// fields that kind uses; the factories fill just those fields, and to_string() and debug() switch
// on the tag to decide what may be read. WendexError wraps the narrower errors in a variant, so
// its tag and the stored alternative must agree. In general to_string() gives a sentence for
// people and debug() a nested constructor-like form, though several sentences embed the debug form
// of an inner error. An optional text is shown as Some(...) or None.
std::string optional_debug(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", debug_quote(*text)) : std::string("None");
}

}  // namespace

// Sets the version pair and leaves the compression names empty. Both arguments have the same type,
// so swapping library and index would compile and reverse the advice in the message.
IndexIncompatibility IndexIncompatibility::version_mismatch(Version library, Version index) {
    IndexIncompatibility out;
    out.kind = Kind::VersionMismatch;
    out.library_version = library;
    out.index_version = index;
    return out;
}

// Counterpart of version_mismatch for the compression names; the versions keep their defaults, and
// to_string() does not read them for this kind.
IndexIncompatibility IndexIncompatibility::compression_mismatch(std::string library,
                                                                std::string index) {
    IndexIncompatibility out;
    out.kind = Kind::CompressionFormatMismatch;
    out.library_compression = std::move(library);
    out.index_compression = std::move(index);
    return out;
}

// The advice is built from the index's version, since that is what the library has to match. An
// index of format 6 written by version 0.22 yields "index format 6 (e.g. 0.22.x)".
std::string IndexIncompatibility::to_string() const {
    if (kind == Kind::VersionMismatch) {
        return fmt::format(
            "Library version: {}, index version: {}. Change wendex to a version compatible with "
            "index format {} (e.g. {}.{}.x) and rebuild your project.",
            library_version.index_format_version, index_version.index_format_version,
            index_version.index_format_version, index_version.major, index_version.minor);
    }
    // Reached for every kind other than VersionMismatch. The index's compression appears twice, as
    // what was found and as the flag to switch to.
    return fmt::format(
        "Library was compiled with {} compression, index was compressed with {}. Change the "
        "feature flag to {} and rebuild the library",
        debug_quote(library_compression), debug_quote(index_compression),
        debug_quote(index_compression));
}

// The braces fill the members in declaration order: kind, path, I/O error, incompatibility.
// Reordering the members in the struct would break these factories.
OpenReadError OpenReadError::file_does_not_exist(std::string path) {
    return {Kind::FileDoesNotExist, std::move(path), nullptr, std::nullopt};
}
// The path comes second in the arguments but before the error in the struct. share() turns the
// IoError into the shared form that the member holds.
OpenReadError OpenReadError::io(IoError error, std::string path) {
    return {Kind::IoError, std::move(path), share(std::move(error)), std::nullopt};
}
// Leaves the path empty, and debug() prints only the incompatibility for this kind.
OpenReadError OpenReadError::incompatible(IndexIncompatibility incompatibility) {
    return {Kind::IncompatibleIndex, {}, nullptr, std::move(incompatibility)};
}
// Dereferences io_error or incompatibility according to kind without a check, so a value not made
// by the factories must fill the matching member itself.
std::string OpenReadError::debug() const {
    switch (kind) {
        case Kind::FileDoesNotExist: return fmt::format("FileDoesNotExist({})", debug_quote(filepath));
        case Kind::IoError:
            // In a format string doubled braces print as single ones, so the output reads IoError
            // { io_error: ..., filepath: ... }.
            return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error->debug(),
                               debug_quote(filepath));
        case Kind::IncompatibleIndex:
            return fmt::format("IncompatibleIndex({})", incompatibility->debug());
    }
    // Reached only if kind holds a value outside its enumerators. With no default case, compilers
    // can warn when a new enumerator is not handled.
    return {};
}

// Also the signal that a lock is already held: acquire_lock_with_file retries or reports a busy
// lock on this kind and treats other failures as I/O errors.
OpenWriteError OpenWriteError::file_already_exists(std::string path) {
    return {Kind::FileAlreadyExists, std::move(path), nullptr};
}
// The error is stored in shared form, which lets acquire_lock_with_file hand the same pointer on
// to a LockAcquisitionError.
OpenWriteError OpenWriteError::io(IoError error, std::string path) {
    return {Kind::IoError, std::move(path), share(std::move(error))};
}
std::string OpenWriteError::debug() const {
    if (kind == Kind::FileAlreadyExists) {
        return fmt::format("FileAlreadyExists({})", debug_quote(filepath));
    }
    // Whatever is not FileAlreadyExists ends here and needs a non-null io_error, so a new kind
    // must get its own branch above.
    return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error->debug(),
                       debug_quote(filepath));
}

// Leaves io_error null; debug() returns before touching it for this kind.
DeleteFileError DeleteFileError::file_does_not_exist(std::string path) {
    return {Kind::FileDoesNotExist, std::move(path), nullptr};
}
// Keeps the path beside the cause, and debug() prints both.
DeleteFileError DeleteFileError::io(IoError error, std::string path) {
    return {Kind::IoError, std::move(path), share(std::move(error))};
}
// Also the text that FileLockGuard logs when its lock file cannot be removed.
std::string DeleteFileError::debug() const {
    if (kind == Kind::FileDoesNotExist) {
        return fmt::format("FileDoesNotExist({})", debug_quote(filepath));
    }
    // Requires io_error to be set, as the io() factory does.
    return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error->debug(),
                       debug_quote(filepath));
}

// Carries no path, so a caller who wants to say which lock failed has to put it in the context of
// WendexError::lock_failure.
LockAcquisitionError LockAcquisitionError::io(IoError error) {
    return {Kind::IoError, share(std::move(error))};
}
// WendexError uses this form in both its sentence and its debug text, so a change here shows up in
// both.
std::string LockAcquisitionError::debug() const {
    if (kind == Kind::LockBusy) return "LockBusy";
    return fmt::format("IoError({})", io_error->debug());
}

// Needs only the path; io_error stays null and neither rendering reads it for this kind.
OpenDirectoryError OpenDirectoryError::does_not_exist(std::string path) {
    return {Kind::DoesNotExist, std::move(path), nullptr};
}
// Separate from does_not_exist so that the message can say the path is there but is of the wrong
// sort.
OpenDirectoryError OpenDirectoryError::not_a_directory(std::string path) {
    return {Kind::NotADirectory, std::move(path), nullptr};
}
// No directory exists yet to name, so the path is left empty and the message rests on the I/O
// error alone.
OpenDirectoryError OpenDirectoryError::failed_to_create_temp_dir(IoError error) {
    return {Kind::FailedToCreateTempDir, {}, share(std::move(error))};
}
// The one factory of this type that fills both the path and the I/O error.
OpenDirectoryError OpenDirectoryError::io(IoError error, std::string directory_path) {
    return {Kind::IoError, std::move(directory_path), share(std::move(error))};
}
// For people reading this error directly. WendexError::to_string() embeds debug() instead, so
// rewording a sentence here does not change the wrapped message.
std::string OpenDirectoryError::to_string() const {
    switch (kind) {
        case Kind::DoesNotExist: return fmt::format("Directory does not exist: '{}'.", path);
        case Kind::NotADirectory:
            return fmt::format("Path exists but is not a directory: '{}'.", path);
        case Kind::FailedToCreateTempDir:
            return fmt::format("Failed to create a temporary directory: '{}'.", io_error->to_string());
        case Kind::IoError:
            // Unlike the cases above, this one prints the debug forms of the error and the path
            // inside the single quotes.
            return fmt::format("IoError '{}' while create directory in: '{}'.", io_error->debug(),
                               debug_quote(path));
    }
    return {};
}
// Prints the same facts as to_string() with the kind's name in front and paths passed through
// debug_quote.
std::string OpenDirectoryError::debug() const {
    switch (kind) {
        case Kind::DoesNotExist: return fmt::format("DoesNotExist({})", debug_quote(path));
        case Kind::NotADirectory: return fmt::format("NotADirectory({})", debug_quote(path));
        case Kind::FailedToCreateTempDir:
            return fmt::format("FailedToCreateTempDir({})", io_error->debug());
        case Kind::IoError:
            // The member is called path, but the printed label is directory_path.
            return fmt::format("IoError {{ io_error: {}, directory_path: {} }}", io_error->debug(),
                               debug_quote(path));
    }
    return {};
}

// Stores the path, which makes debug() add the "in file" part.
DataCorruption DataCorruption::in_file(std::string path, std::string comment) {
    return {std::move(path), std::move(comment)};
}
// For corruption found where no file is known: the path stays absent, which is different from an
// empty path, since an empty one would still be printed.
DataCorruption DataCorruption::comment_only(std::string comment) {
    return {std::nullopt, std::move(comment)};
}
// Gives a sentence rather than a constructor-like form. The comment "bad header" without a path
// becomes "Data corruption: bad header."; the full stop is added here, so comments should come
// without one.
std::string DataCorruption::debug() const {
    std::string out = "Data corruption";
    if (filepath) out += fmt::format(" (in file `{}`)", debug_quote(*filepath));
    out += ": ";
    out += comment;
    out += '.';
    return out;
}

std::string_view document_value_type_name(DocumentValueType type) {
    // Indexed by the enumerator's numeric value, so the order must follow DocumentValueType: value
    // 2 gives "U64". There are 14 names and no range check, so a new enumerator needs its name
    // added at the same position.
    static constexpr std::string_view kNames[] = {
        "Null", "String", "U64", "I64", "F64", "DateTime", "Facet", "Bytes", "IpAddr", "Bool",
        "PreTokStr", "Array", "Object", "JSONObject"};
    return kNames[static_cast<std::size_t>(type)];
}

DeserializeError DeserializeError::unsupported_type(DocumentValueType type) {
    DeserializeError e;
    // The type goes into the expected member although nothing was compared; both renderings look
    // for it there.
    e.kind = Kind::UnsupportedType;
    e.expected = type;
    return e;
}
// Both arguments share a type, so their order matters: first what the reader asked for, then what
// was found.
DeserializeError DeserializeError::type_mismatch(DocumentValueType expected,
                                                 DocumentValueType actual) {
    DeserializeError e;
    e.kind = Kind::TypeMismatch;
    e.expected = expected;
    e.actual = actual;
    return e;
}
DeserializeError DeserializeError::corrupted_value(IoError error) {
    DeserializeError e;
    e.kind = Kind::CorruptedValue;
    // Shared like the I/O errors of the other types; to_string() and debug() dereference it for
    // this kind.
    e.io_error = share(std::move(error));
    return e;
}
// The message is returned unchanged by to_string() and goes through debug_quote in debug().
DeserializeError DeserializeError::custom(std::string message) {
    DeserializeError e;
    e.kind = Kind::Custom;
    e.message = std::move(message);
    return e;
}
// Takes the version found first and the highest supported one second. Both are plain 32-bit
// numbers, so a swap would go unnoticed by the compiler.
DeserializeError DeserializeError::unsupported_version(std::uint32_t found,
                                                       std::uint32_t max_supported) {
    DeserializeError e;
    e.kind = Kind::UnsupportedVersion;
    e.found_version = found;
    e.max_supported_version = max_supported;
    return e;
}
// Reads just the members that the factory for the current kind has set; the others still hold
// their defaults and would print misleading values.
std::string DeserializeError::to_string() const {
    switch (kind) {
        case Kind::UnsupportedType:
            return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                               document_value_type_name(expected));
        case Kind::TypeMismatch:
            return fmt::format("Type Mismatch: Expected {} but found {}",
                               document_value_type_name(expected), document_value_type_name(actual));
        case Kind::CorruptedValue:
            return fmt::format("The value could not be read: {}", io_error->to_string());
        case Kind::Custom: return message;
        case Kind::UnsupportedVersion:
            return fmt::format("Version {}, Max version supported: {}", found_version,
                               max_supported_version);
    }
    return {};
}
// Type names are printed bare, while a custom message is quoted, so a message containing
// parentheses stays distinguishable from the surrounding form.
std::string DeserializeError::debug() const {
    switch (kind) {
        case Kind::UnsupportedType:
            return fmt::format("UnsupportedType({})", document_value_type_name(expected));
        case Kind::TypeMismatch:
            return fmt::format("TypeMismatch {{ expected: {}, actual: {} }}",
                               document_value_type_name(expected), document_value_type_name(actual));
        case Kind::CorruptedValue: return fmt::format("CorruptedValue({})", io_error->debug());
        case Kind::Custom: return fmt::format("Custom({})", debug_quote(message));
        case Kind::UnsupportedVersion:
            return fmt::format("UnsupportedVersion({}, {})", found_version, max_supported_version);
    }
    return {};
}

std::string DateHistogramParseError::debug() const {
    // Must keep the order of the Kind enumerators, because kind is used directly as the index:
    // value 1 selects "NumberMissing".
    static constexpr std::string_view kNames[] = {"UnitNotRecognized", "NumberMissing",
                                                  "UnitMissing", "InvalidOffset", "OutOfBounds"};
    return fmt::format("{}({})", kNames[static_cast<std::size_t>(kind)], debug_quote(text));
}

// Shares the text member with invalid_request; kind alone tells the two apart.
AggregationError AggregationError::internal(std::string text) {
    AggregationError e;
    e.kind = Kind::InternalError;
    e.text = std::move(text);
    return e;
}
AggregationError AggregationError::invalid_request(std::string text) {
    AggregationError e;
    e.kind = Kind::InvalidRequest;
    e.text = std::move(text);
    return e;
}
// The parse error is held by value, not behind a pointer, so a default one exists in the other
// kinds too and is not printed for them.
AggregationError AggregationError::date_histogram_parse(DateHistogramParseError error) {
    AggregationError e;
    e.kind = Kind::DateHistogramParseError;
    e.date_histogram = std::move(error);
    return e;
}
// Both amounts are byte counts, the limit first. They are kept as raw numbers and made readable
// only in to_string().
AggregationError AggregationError::memory_exceeded(std::uint64_t limit, std::uint64_t current) {
    AggregationError e;
    e.kind = Kind::MemoryExceeded;
    e.memory_limit = limit;
    e.memory_current = current;
    return e;
}
// Uses its own 32-bit pair rather than the memory members, since these are numbers of buckets and
// must not be formatted as bytes.
AggregationError AggregationError::bucket_limit_exceeded(std::uint32_t limit,
                                                         std::uint32_t current) {
    AggregationError e;
    e.kind = Kind::BucketLimitExceeded;
    e.bucket_limit = limit;
    e.bucket_current = current;
    return e;
}
// The two text kinds quote their message even in this sentence form, through debug_quote.
std::string AggregationError::to_string() const {
    switch (kind) {
        case Kind::InternalError: return fmt::format("InternalError: {}", debug_quote(text));
        case Kind::InvalidRequest: return fmt::format("InvalidRequest: {}", debug_quote(text));
        case Kind::DateHistogramParseError:
            return fmt::format("Date histogram parse error: {}", date_histogram.debug());
        case Kind::MemoryExceeded:
            return fmt::format(
                "Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
                format_byte_count(memory_limit), format_byte_count(memory_current));
        case Kind::BucketLimitExceeded:
            return fmt::format(
                "Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}",
                bucket_limit, bucket_current);
    }
    return {};
}
// Keeps the raw numbers, so two limits that would look alike after formatting can still be told
// apart.
std::string AggregationError::debug() const {
    switch (kind) {
        case Kind::InternalError: return fmt::format("InternalError({})", debug_quote(text));
        case Kind::InvalidRequest: return fmt::format("InvalidRequest({})", debug_quote(text));
        case Kind::DateHistogramParseError:
            return fmt::format("DateHistogramParseError({})", date_histogram.debug());
        case Kind::MemoryExceeded:
            return fmt::format("MemoryExceeded {{ limit: ByteCount({}), current: ByteCount({}) }}",
                               memory_limit, memory_current);
        case Kind::BucketLimitExceeded:
            return fmt::format("BucketLimitExceeded {{ limit: {}, current: {} }}", bucket_limit,
                               bucket_current);
    }
    return {};
}

// Each of these constructors sets the tag together with the variant alternative that belongs to
// it. The renderings call std::get by tag, which throws std::bad_variant_access if the two
// disagree, so a new error type needs its constructor and its cases in both switches.
WendexError::WendexError(AggregationError e) : kind_(Kind::AggregationError), payload_(std::move(e)) {}
WendexError::WendexError(OpenDirectoryError e)
    : kind_(Kind::OpenDirectoryError), payload_(std::move(e)) {}
WendexError::WendexError(OpenReadError e) : kind_(Kind::OpenReadError), payload_(std::move(e)) {}
WendexError::WendexError(OpenWriteError e) : kind_(Kind::OpenWriteError), payload_(std::move(e)) {}
WendexError::WendexError(DataCorruption e) : kind_(Kind::DataCorruption), payload_(std::move(e)) {}
WendexError::WendexError(DeserializeError e)
    : kind_(Kind::DeserializeError), payload_(std::move(e)) {}
WendexError::WendexError(IndexIncompatibility e)
    : kind_(Kind::IncompatibleIndex), payload_(std::move(e)) {}
// A plain IoError is put into shared form first, so the IoError kind has one payload type
// whichever constructor was used.
WendexError::WendexError(IoError e) : kind_(Kind::IoError), payload_(share(std::move(e))) {}
// Takes over an error that is already shared, without making another. The pointer must not be
// null, because both renderings dereference it.
WendexError::WendexError(SharedIoError e) : kind_(Kind::IoError), payload_(std::move(e)) {}

// Sets the tag through the kind-only constructor and then assigns the payload; without that second
// step the LockFailure cases would find the wrong alternative. The context is optional extra text
// for the reader of the message.
WendexError WendexError::lock_failure(LockAcquisitionError error,
                                      std::optional<std::string> context) {
    WendexError e(Kind::LockFailure);
    e.payload_ = LockFailure{std::move(error), std::move(context)};
    return e;
}
// The kind says everything here, so there is no payload to set and the renderings return fixed
// strings.
WendexError WendexError::index_already_exists() { return WendexError(Kind::IndexAlreadyExists); }
WendexError WendexError::poisoned() { return WendexError(Kind::Poisoned); }
// This and the following string factories store their text as the payload under different tags;
// the renderings fetch it through text().
WendexError WendexError::field_not_found(std::string field_name) {
    return {Kind::FieldNotFound, std::move(field_name)};
}
WendexError WendexError::invalid_argument(std::string text) {
    return {Kind::InvalidArgument, std::move(text)};
}
WendexError WendexError::error_in_thread(std::string text) {
    return {Kind::ErrorInThread, std::move(text)};
}
WendexError WendexError::index_builder_missing_argument(std::string argument) {
    return {Kind::IndexBuilderMissingArgument, std::move(argument)};
}
WendexError WendexError::schema_error(std::string text) { return {Kind::SchemaError, std::move(text)}; }
// FutureResult::wait() uses this to report a channel that closed without a value.
WendexError WendexError::system_error(std::string text) { return {Kind::SystemError, std::move(text)}; }
WendexError WendexError::internal_error(std::string text) {
    return {Kind::InternalError, std::move(text)};
}

// Null for every kind but a lock failure, so callers can test and read in one step. The pointer
// refers into this object and is good only while the object lives and is not reassigned.
const LockAcquisitionError* WendexError::lock_error() const {
    const auto* lock = std::get_if<LockFailure>(&payload_);
    return lock ? &lock->error : nullptr;
}
// There are two levels of absence: a null pointer means this is not a lock failure, while a
// pointer to an empty optional means a lock failure without context.
const std::optional<std::string>* WendexError::lock_context() const {
    const auto* lock = std::get_if<LockFailure>(&payload_);
    return lock ? &lock->context : nullptr;
}

std::string WendexError::to_string() const {
    // Fetched once for all cases but dereferenced only in those whose factory stored a string.
    const std::string* s = text();
    switch (kind_) {
        case Kind::AggregationError: return std::get<AggregationError>(payload_).to_string();
        case Kind::OpenDirectoryError:
            // The three open errors are embedded in debug form, which keeps their kind and path
            // visible inside the sentence.
            return fmt::format("Failed to open the directory: '{}'",
                               std::get<OpenDirectoryError>(payload_).debug());
        case Kind::OpenReadError:
            return fmt::format("Failed to open file for read: '{}'",
                               std::get<OpenReadError>(payload_).debug());
        case Kind::OpenWriteError:
            return fmt::format("Failed to open file for write: '{}'",
                               std::get<OpenWriteError>(payload_).debug());
        case Kind::IndexAlreadyExists: return "Index already exists";
        case Kind::LockFailure: {
            const auto& lock = std::get<LockFailure>(payload_);
            // A busy lock without context reads "Failed to acquire Lockfile: LockBusy. None".
            return fmt::format("Failed to acquire Lockfile: {}. {}", lock.error.debug(),
                               optional_debug(lock.context));
        }
        case Kind::IoError:
            // The pointer is followed to print the I/O error's own sentence; debug() below prints
            // its debug form instead.
            return fmt::format("An IO error occurred: '{}'",
                               std::get<SharedIoError>(payload_)->to_string());
        case Kind::DataCorruption:
            return fmt::format("Data corrupted: '{}'", std::get<DataCorruption>(payload_).debug());
        case Kind::Poisoned: return "A thread holding the locked panicked and poisoned the lock";
        case Kind::FieldNotFound: return fmt::format("The field does not exist: '{}'", *s);
        case Kind::InvalidArgument: return fmt::format("An invalid argument was passed: '{}'", *s);
        case Kind::ErrorInThread: return fmt::format("An error occurred in a thread: '{}'", *s);
        case Kind::IndexBuilderMissingArgument:
            return fmt::format(
                "Missing required index builder argument when open/create index: '{}'", *s);
        case Kind::SchemaError: return fmt::format("Schema error: '{}'", *s);
        case Kind::SystemError: return fmt::format("System error.'{}'", *s);
        // Passed through without a prefix, because the inner text is already a full sentence with
        // advice.
        case Kind::IncompatibleIndex: return std::get<IndexIncompatibility>(payload_).to_string();
        case Kind::InternalError: return fmt::format("Internal error: '{}'", *s);
        case Kind::DeserializeError:
            return fmt::format("Deserialize error: {}",
                               std::get<DeserializeError>(payload_).to_string());
    }
    return {};
}

// Wraps the inner debug form in the name of the kind, so nesting stays visible: a busy lock
// without context gives LockFailure(LockBusy, None).
std::string WendexError::debug() const {
    const std::string* s = text();
    switch (kind_) {
        case Kind::AggregationError:
            return fmt::format("AggregationError({})", std::get<AggregationError>(payload_).debug());
        case Kind::OpenDirectoryError:
            return fmt::format("OpenDirectoryError({})",
                               std::get<OpenDirectoryError>(payload_).debug());
        case Kind::OpenReadError:
            return fmt::format("OpenReadError({})", std::get<OpenReadError>(payload_).debug());
        case Kind::OpenWriteError:
            return fmt::format("OpenWriteError({})", std::get<OpenWriteError>(payload_).debug());
        case Kind::IndexAlreadyExists: return "IndexAlreadyExists";
        case Kind::LockFailure: {
            const auto& lock = std::get<LockFailure>(payload_);
            return fmt::format("LockFailure({}, {})", lock.error.debug(),
                               optional_debug(lock.context));
        }
        case Kind::IoError:
            return fmt::format("IoError({})", std::get<SharedIoError>(payload_)->debug());
        case Kind::DataCorruption:
            // The inner text is a sentence, so the result looks like DataCorruption(Data
            // corruption: bad header.).
            return fmt::format("DataCorruption({})", std::get<DataCorruption>(payload_).debug());
        case Kind::Poisoned: return "Poisoned";
        // The string kinds quote their text here, whereas to_string() inserts it as it is between
        // single quotes.
        case Kind::FieldNotFound: return fmt::format("FieldNotFound({})", debug_quote(*s));
        case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", debug_quote(*s));
        case Kind::ErrorInThread: return fmt::format("ErrorInThread({})", debug_quote(*s));
        case Kind::IndexBuilderMissingArgument:
            return fmt::format("IndexBuilderMissingArgument({})", debug_quote(*s));
        case Kind::SchemaError: return fmt::format("SchemaError({})", debug_quote(*s));
        case Kind::SystemError: return fmt::format("SystemError({})", debug_quote(*s));
        case Kind::IncompatibleIndex:
            return fmt::format("IncompatibleIndex({})",
                               std::get<IndexIncompatibility>(payload_).debug());
        case Kind::InternalError: return fmt::format("InternalError({})", debug_quote(*s));
        case Kind::DeserializeError:
            return fmt::format("DeserializeError({})", std::get<DeserializeError>(payload_).debug());
    }
    // As in the other switches, reached only for a tag outside the enumerators; a kind added
    // without a case would come out as an empty string.
    return {};
}

}  // namespace wendex
