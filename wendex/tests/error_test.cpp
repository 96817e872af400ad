// Display texts and debug forms of the engine's error kinds.
#include <gtest/gtest.h>

#include <cerrno>

#include "wendex/directory/error.hpp"

namespace wendex {
namespace {

// Checks pin two renderings of the same error values: to_string() gives the sentence shown to
// users, debug() the nested variant form. Errors specific to one operation are built first and
// then wrapped in WendexError, so the expected texts also show how the outer rendering embeds the
// inner one. The last test goes the other way and reads kinds and payloads back out of the
// wrapper. Nothing is shared between the tests, and they compare whole strings, so a changed space
// or quote fails them.
TEST(WendexErrorTest, DisplayTexts) {
    // The mismatch message takes 7 and 3 from the last member of each version, and "0.18.x" from
    // the major and minor of the index. The patch number of the index is replaced by "x".
    const Version library{0, 26, 1, 7};
    const Version old_index{0, 18, 0, 3};
    const struct {
        // Rows reach this type in two ways: specific errors go through the WendexError
        // constructors, while kinds without a type of their own use static factories.
        WendexError error;
        std::string text;
    } cases[] = {
        {WendexError(AggregationError::bucket_limit_exceeded(65000, 65001)),
         "Aborting aggregation because bucket limit was exceeded. Limit: 65000, Current: 65001"},
        {WendexError(AggregationError::memory_exceeded(999'999, 1'500'000)),
         "Aborting aggregation because memory limit was exceeded. Limit: 1000.00 KB, Current: "
         "1.50 MB"},
        {WendexError(AggregationError::internal("x\"y")), "InternalError: \"x\\\"y\""},
        {WendexError(AggregationError::invalid_request("bad")), "InvalidRequest: \"bad\""},
        {WendexError(AggregationError::date_histogram_parse(
             {DateHistogramParseError::Kind::UnitMissing, "10"})),
         "Date histogram parse error: UnitMissing(\"10\")"},
        {WendexError(OpenDirectoryError::does_not_exist("/x")),
         "Failed to open the directory: 'DoesNotExist(\"/x\")'"},
        {WendexError(OpenReadError::file_does_not_exist("meta.json")),
         "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'"},
        {WendexError(OpenWriteError::file_already_exists("a.idx")),
         "Failed to open file for write: 'FileAlreadyExists(\"a.idx\")'"},
        {WendexError::index_already_exists(), "Index already exists"},
        {WendexError::lock_failure(LockAcquisitionError::lock_busy(), std::nullopt),
         "Failed to acquire Lockfile: LockBusy. None"},
        {WendexError::lock_failure(LockAcquisitionError::lock_busy(), "ctx"),
         "Failed to acquire Lockfile: LockBusy. Some(\"ctx\")"},
        {WendexError(IoError::custom(IoErrorKind::InvalidData, "boom")),
         "An IO error occurred: 'boom'"},
        {WendexError(DataCorruption::comment_only("bad footer")),
         "Data corrupted: 'Data corruption: bad footer.'"},
        {WendexError(DataCorruption::in_file("meta.json", "ends.")),
         "Data corrupted: 'Data corruption (in file `\"meta.json\"`): ends..'"},
        {WendexError::poisoned(), "A thread holding the locked panicked and poisoned the lock"},
        {WendexError::field_not_found("title"), "The field does not exist: 'title'"},
        {WendexError::invalid_argument("k"), "An invalid argument was passed: 'k'"},
        {WendexError::error_in_thread("t"), "An error occurred in a thread: 't'"},
        {WendexError::index_builder_missing_argument("schema"),
         "Missing required index builder argument when open/create index: 'schema'"},
        {WendexError::schema_error("s"), "Schema error: 's'"},
        {WendexError::system_error("One of the callback panicked."),
         "System error.'One of the callback panicked.'"},
        {WendexError(IndexIncompatibility::version_mismatch(library, old_index)),
         "Library version: 7, index version: 3. Change wendex to a version compatible with index "
         "format 3 (e.g. 0.18.x) and rebuild your project."},
        {WendexError(IndexIncompatibility::compression_mismatch("lz4", "zstd")),
         "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". "
         "Change the feature flag to \"zstd\" and rebuild the library"},
        {WendexError::internal_error("i"), "Internal error: 'i'"},
        {WendexError(DeserializeError::unsupported_type(DocumentValueType::PreTokStr)),
         "Deserialize error: Unsupported Type: PreTokStr cannot be deserialized from the given "
         "visitor"},
        {WendexError(DeserializeError::type_mismatch(DocumentValueType::U64,
                                                     DocumentValueType::JSONObject)),
         "Deserialize error: Type Mismatch: Expected U64 but found JSONObject"},
        {WendexError(DeserializeError::corrupted_value(unexpected_eof_error())),
         "Deserialize error: The value could not be read: failed to fill whole buffer"},
        {WendexError(DeserializeError::custom("c")), "Deserialize error: c"},
        {WendexError(DeserializeError::unsupported_version(2, 1)),
         "Deserialize error: Version 2, Max version supported: 1"},
    };
    // EXPECT_EQ lets the loop continue after a mismatch, so one run reports each differing row.
    // The memory row shows that the unit is picked before rounding: 999'999 bytes stay in KB, and
    // 999.999 prints as "1000.00 KB" instead of "1.00 MB".
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(WendexErrorTest, DebugForms) {
    // An absent context still prints, as None, so the variant has two positions whether or not a
    // context was given.
    EXPECT_EQ(WendexError::lock_failure(LockAcquisitionError::lock_busy(), std::nullopt).debug(),
              "LockFailure(LockBusy, None)");
    // The outer variant name wraps the debug form of the inner error. The display text of the same
    // error embeds that inner form too, after "Failed to open file for read:".
    EXPECT_EQ(WendexError(OpenReadError::file_does_not_exist("a/b")).debug(),
              "OpenReadError(FileDoesNotExist(\"a/b\"))");
    // A kind without payload prints as its bare name, with no parentheses.
    EXPECT_EQ(WendexError::poisoned().debug(), "Poisoned");
    // An error made from an errno prints as Os with code, mapped kind and system message, while
    // one made with custom() prints as Custom. The expected 13 and "Permission denied" are the
    // platform's values for EACCES.
    EXPECT_EQ(WendexError(OpenReadError::io(IoError::from_errno(EACCES), "x")).debug(),
              "OpenReadError(IoError { io_error: Os { code: 13, kind: PermissionDenied, message: "
              "\"Permission denied\" }, filepath: \"x\" })");
    // Named fields make a swap visible: the first argument must appear as expected and the second
    // as actual.
    EXPECT_EQ(WendexError(DeserializeError::type_mismatch(DocumentValueType::Bool,
                                                          DocumentValueType::Null))
                  .debug(),
              "DeserializeError(TypeMismatch { expected: Bool, actual: Null })");
    const auto incompatible =
        IndexIncompatibility::version_mismatch(Version{0, 26, 1, 7}, Version{0, 18, 0, 3});
    // The nested incompatibility appears as its display sentence, without quotes. The expected
    // value is composed from to_string(), so this line checks only the nesting; the wording itself
    // is pinned by the table in DisplayTexts.
    EXPECT_EQ(WendexError(OpenReadError::incompatible(incompatible)).debug(),
              "OpenReadError(IncompatibleIndex(" + incompatible.to_string() + "))");
    // Called on the lock error itself, so there is no LockFailure(...) around the result.
    EXPECT_EQ(LockAcquisitionError::io(IoError::custom(IoErrorKind::Other, "o")).debug(),
              "IoError(Custom { kind: Other, error: \"o\" })");
    EXPECT_EQ(DeleteFileError::file_does_not_exist("gone").debug(), "FileDoesNotExist(\"gone\")");
}

TEST(OpenDirectoryErrorTest, OwnDisplayTexts) {
    // On its own the error gives a full sentence with the bare path. Wrapped in WendexError, the
    // same kind shows up as DoesNotExist("/x") instead, so changing one text leaves the other as
    // it is.
    EXPECT_EQ(OpenDirectoryError::does_not_exist("/tmp/x").to_string(),
              "Directory does not exist: '/tmp/x'.");
    EXPECT_EQ(OpenDirectoryError::not_a_directory("/tmp/f").to_string(),
              "Path exists but is not a directory: '/tmp/f'.");
    // This text embeds the display form of the I/O error, which for a custom error is just its
    // message.
    EXPECT_EQ(OpenDirectoryError::failed_to_create_temp_dir(
                  IoError::custom(IoErrorKind::Other, "no tmp"))
                  .to_string(),
              "Failed to create a temporary directory: 'no tmp'.");
    // Here the I/O error appears in its debug form, and the path is quoted twice: double quotes
    // from the debug form inside the single quotes of the sentence.
    EXPECT_EQ(OpenDirectoryError::io(IoError::custom(IoErrorKind::Other, "e"), "/d").to_string(),
              "IoError 'Custom { kind: Other, error: \"e\" }' while create directory in: '\"/d\"'.");
}

TEST(WendexErrorTest, ConversionsKeepThePayload) {
    const WendexError from_io(IoError::custom(IoErrorKind::UnexpectedEof, "eof"));
    // ASSERT stops the test on a wrong kind, because the next line dereferences the payload
    // without a check.
    ASSERT_EQ(from_io.kind(), WendexError::Kind::IoError);
    EXPECT_EQ((*from_io.io_error())->kind(), IoErrorKind::UnexpectedEof);
    // Two default versions are enough, since only the resulting kind is examined.
    const WendexError from_incompat(IndexIncompatibility::version_mismatch({}, {}));
    EXPECT_EQ(from_incompat.kind(), WendexError::Kind::IncompatibleIndex);
    const WendexError lock = WendexError::lock_failure(LockAcquisitionError::lock_busy(), "why");
    ASSERT_NE(lock.lock_error(), nullptr);
    EXPECT_EQ(lock.lock_error()->kind, LockAcquisitionError::Kind::LockBusy);
    // Two dereferences reach the string, and neither is checked first. They rely on lock having
    // been built as a lock failure with a context, unlike the std::nullopt cases above.
    EXPECT_EQ(**lock.lock_context(), "why");
}

}  // namespace
}  // namespace wendex
