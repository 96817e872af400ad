// The EXPORT clause: the CSV and JSON documents cell by cell and as wholes, the options, the
// Arrow and Parquet notices, the file write (exact bytes, kept permission bits, the error text,
// and an old target left intact when the write fails), and FIND ... EXPORT end to end.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "query/vtql/executor/export.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

namespace fs = std::filesystem;
using V = PropertyValue;
using parser::ExportClause;
using testing::kF1;
using testing::kF2;
using testing::run;

// Query results are built by hand as a column list plus row maps, then turned into documents.
// render_export gives the document in memory, while apply_export also writes it when the clause
// carries a path option, and the last test sends whole statements through the executor. File tests
// work in a directory of their own from fresh_dir and count its entries afterwards to catch
// temporaries left behind. One test changes the process-wide file-size limit and signal handling,
// so it has to restore both before it checks anything.
ExportClause csv(PropertyMap options = {}) { return ExportClause{parser::ExportCsv{}, std::move(options)}; }
ExportClause json(PropertyMap options = {}) { return ExportClause{parser::ExportJson{}, std::move(options)}; }

// A failed rendering is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs.
std::string render(const QueryResult& result, const ExportClause& clause) {
    auto rendered = render_export(result, clause);
    EXPECT_TRUE(rendered.has_value()) << (rendered ? "" : rendered.error().to_string());
    return rendered ? rendered->summary.output : std::string();
}

// One column "c" holding `value`.
QueryResult one_cell(V value) { return QueryResult{{"c"}, {Row{{"c", std::move(value)}}}}; }

// Binary mode keeps the bytes as stored, which the exact comparisons need. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process id keeps parallel runs apart, and removing an old directory of the same name first
// makes later entry counts start from zero.
fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("vetch-export-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(ExportCells, CsvAndJsonTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        V value;
        std::string csv_field;  // separator ","
        std::string json_value;
    };
    // JSON has no NaN or infinity, so those become null while CSV spells them out. Floats are
    // written without an exponent, and negative zero keeps its sign. CSV quotes a field for the
    // separator, a double quote, LF or CR, but leaves tabs and other control bytes bare. Lists and
    // objects go into CSV as their JSON text, quoted afterwards: the key k" is first escaped as
    // k\" and then each quote is doubled. Object keys keep the order given, k before e.
    const Case cases[] = {
        {V::null(), "", "null"},
        {V::boolean(false), "false", "false"},
        {V::integer(-5), "-5", "-5"},
        {V::floating(1.0), "1", "1"},
        {V::floating(1e21), "1000000000000000000000", "1000000000000000000000"},
        {V::floating(1e-7), "0.0000001", "0.0000001"},
        {V::floating(-0.0), "-0", "-0"},
        {V::floating(std::nan("")), "NaN", "null"},
        {V::floating(inf), "inf", "null"},
        {V::floating(-inf), "-inf", "null"},
        {V::string("plain"), "plain", "\"plain\""},
        {V::string("a\"b"), "\"a\"\"b\"", "\"a\\\"b\""},
        {V::string("a\nb"), "\"a\nb\"", "\"a\\nb\""},
        {V::string("\r"), "\"\r\"", "\"\\r\""},  // a lone CR is quoted: readers reject it bare
        {V::string("x,y"), "\"x,y\"", "\"x,y\""},
        {V::string("\\\t\x01\x08\x1f é"), "\\\t\x01\x08\x1f é", "\"\\\\\\t\\u0001\\u0008\\u001f é\""},
        {V::bytes({1, 2, 3}), "<3 bytes>", "\"<3 bytes>\""},
        {V::list({V::integer(1), V::integer(2)}), "\"[1,2]\"", "[1,2]"},
        {V::object({{"a", V::integer(1)}}), "\"{\"\"a\"\":1}\"", "{\"a\":1}"},
        {V::object({{"k\"", V::list({V::null(), V::object({})})}, {"e", V::list({})}}),
         "\"{\"\"k\\\"\"\"\":[null,{}],\"\"e\"\":[]}\"", "{\"k\\\"\":[null,{}],\"e\":[]}"},
    };
    for (const Case& c : cases) {
        // With the header off, the output is just the field and its line end, so a null gives a
        // lone newline.
        EXPECT_EQ(render(one_cell(c.value), csv({{"header", V::boolean(false)}})), c.csv_field + "\n")
            << c.value.to_debug_text();
        EXPECT_EQ(json_value_text(c.value), c.json_value) << c.value.to_debug_text();
        // The same value text must appear unchanged inside the whole document.
        EXPECT_EQ(render(one_cell(c.value), json()), "[{\"c\":" + c.json_value + "}]") << c.value.to_debug_text();
    }
}

TEST(ExportCsv, SeparatorsHeadersAndMissingCells) {
    // The column "gone" is in neither row and the second row is empty, which covers a null cell,
    // an absent cell and an absent row content together.
    const QueryResult result{{"n.name", "path_anomaly_score(\"n\", \"e\")", "gone"},
                             {Row{{"n.name", V::string("a;b")}, {"path_anomaly_score(\"n\", \"e\")", V::null()}},
                              Row{}}};
    // Header names holding the separator or a double quote are quoted like fields, so a reader
    // sees three header fields; a missing cell (and every cell of an empty row) stays empty.
    EXPECT_EQ(render(result, csv()), "n.name,\"path_anomaly_score(\"\"n\"\", \"\"e\"\")\",gone\na;b,,\n,,\n");
    // With ";" as separator the value a;b needs quotes. The score header keeps its quotes, since
    // it holds double quotes whatever the separator is.
    EXPECT_EQ(render(result, csv({{"separator", V::string(";")}})),
              "n.name;\"path_anomaly_score(\"\"n\"\", \"\"e\"\")\";gone\n\"a;b\";;\n;;\n");
    // A separator may be longer than one character: a;b followed by two empty cells gives a;b::::.
    // The text "false" turns the header off like the boolean.
    EXPECT_EQ(render(result, csv({{"separator", V::string("::")}, {"header", V::string("false")}})), "a;b::::\n::::\n");
    // A separator that is not a string is ignored and the comma stays in force.
    EXPECT_EQ(render(result, csv({{"separator", V::integer(9)}, {"header", V::boolean(false)}})), "a;b,,\n,,\n");

    // An empty string is a proper text option, so it does not fall back to the comma; it is
    // refused, because fields would run together.
    const auto refused = render_export(result, csv({{"separator", V::string("")}}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Query execution error: EXPORT csv: the separator must not be empty");

    // The column list decides what is written, so the value under x is dropped. CSV still gives
    // one line for the header and one for each row, three empty lines in all.
    const QueryResult no_columns{{}, {Row{}, Row{{"x", V::integer(1)}}}};
    EXPECT_EQ(render(no_columns, csv()), "\n\n\n");
    EXPECT_EQ(render(no_columns, json()), "[{},{}]");
}

TEST(ExportOptions, FlagsAndTexts) {
    // Here the boolean false and the exact lower-case text "false" switch the flag off. Other
    // texts, and even the integer 0, leave it on.
    const std::pair<PropertyMap, bool> flags[] = {
        {{}, true},
        {{{"header", V::boolean(false)}}, false},
        {{{"header", V::string("false")}}, false},
        {{{"header", V::string("False")}}, true},
        {{{"header", V::string("no")}}, true},
        {{{"header", V::string("0")}}, true},
        {{{"header", V::integer(0)}}, true},
        {{{"Header", V::boolean(false)}}, true},  // names are case-sensitive
    };
    for (const auto& [options, expected] : flags) EXPECT_EQ(option_flag(options, "header", true), expected);
    EXPECT_EQ(option_text({{"path", V::string("x")}}, "path"), std::optional<std::string>("x"));
    // A text option of another type counts as absent; it is not converted.
    EXPECT_EQ(option_text({{"path", V::integer(1)}}, "path"), std::nullopt);
}

TEST(ExportJson, DocumentForms) {
    // The first row lacks b, which must come out as an explicit null so that each JSON object has
    // the same keys. Column a holds an integer in one row and a string in the other.
    const QueryResult two{{"a", "b"}, {Row{{"a", V::integer(1)}}, Row{{"a", V::string("x")}, {"b", V::boolean(true)}}}};
    const QueryResult none{{"a"}, {}};
    struct Case {
        PropertyMap options;
        std::string two_rows;
        std::string no_rows;
    };
    // Pretty printing puts each row on its own indented line but does not spread out the objects,
    // and an empty result still has its line break between the brackets. The jsonl form wins over
    // pretty, ends without a newline and is empty for no rows. The text "yes" is enough to turn it
    // on.
    const Case cases[] = {
        {{}, "[{\"a\":1,\"b\":null},{\"a\":\"x\",\"b\":true}]", "[]"},
        {{{"pretty", V::boolean(true)}}, "[\n  {\"a\":1,\"b\":null},\n  {\"a\":\"x\",\"b\":true}\n]", "[\n]"},
        {{{"jsonl", V::string("yes")}}, "{\"a\":1,\"b\":null}\n{\"a\":\"x\",\"b\":true}", ""},
        {{{"jsonl", V::boolean(true)}, {"pretty", V::boolean(true)}}, "{\"a\":1,\"b\":null}\n{\"a\":\"x\",\"b\":true}", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(two, json(c.options)), c.two_rows);
        EXPECT_EQ(render(none, json(c.options)), c.no_rows);
    }
    // A CSV without rows still carries its header line.
    EXPECT_EQ(render(none, csv()), "a\n");
}

TEST(ExportNotices, ArrowAndParquetWriteNothing) {
    const fs::path dir = fresh_dir("parquet");
    // Five rows without any cells are enough, since the notices report only the counts of columns
    // and rows.
    QueryResult result{{"a", "b"}, std::vector<Row>(5)};
    const auto arrow = apply_export(result, ExportClause{parser::ExportArrow{}, {}});
    ASSERT_TRUE(arrow.has_value());
    // as() gives a null pointer when the result is of another kind, so the pointer is checked
    // before it is read.
    const ExportSummary* summary = arrow->as<ExportSummary>();
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->format_name, "Arrow");
    EXPECT_EQ(summary->output, "Arrow RecordBatch: 2 columns x 5 rows. Use graph.arrow_export for binary serialization.");
    EXPECT_EQ(summary->rows_exported, 5u);

    const std::string target = (dir / "out.parquet").string();
    // The target is given both in the format and as a path option, so the check below shows that
    // neither of them leads to a write.
    const auto parquet = apply_export(result, ExportClause{parser::ExportParquet{target}, {{"path", V::string(target)}}});
    ASSERT_TRUE(parquet.has_value());
    EXPECT_EQ(parquet->as<ExportSummary>()->output,
              fmt::format("Parquet export to '{}' (5 rows) — use arrow_export::write_parquet for file I/O", target));
    EXPECT_EQ(parquet->as<ExportSummary>()->format_name, "Parquet");
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

TEST(ExportFile, WritesExactlyTheDocumentAndKeepsPermissions) {
    const fs::path dir = fresh_dir("write");
    // The line break inside the value makes the file hold a quoted field, so a newline translation
    // or a lost quote would show.
    const QueryResult result{{"a"}, {Row{{"a", V::string("x\ny")}}}};
    const fs::path target = dir / "out.csv";
    {
        // The old text is longer than the new document, so overwriting without truncation would
        // leave a tail behind.
        std::ofstream(target) << "old contents that are longer than the new document";
    }
    ::chmod(target.c_str(), 0640);
    const auto done = apply_export(result, csv({{"path", V::string(target.string())}}));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(read_file(target), "a\n\"x\ny\"\n");
    // The summary returns the same document that was written to disk.
    EXPECT_EQ(read_file(target), done->as<ExportSummary>()->output);
    // A file newly created to replace the target would not have mode 0640 by itself; the mode has
    // to be carried over from the old one.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));

    // This name does not exist yet, so the write also has to work without an old target to take
    // permissions from.
    const fs::path fresh = dir / "new.json";
    ASSERT_TRUE(apply_export(result, json({{"path", V::string(fresh.string())}})).has_value());
    EXPECT_EQ(read_file(fresh), "[{\"a\":\"x\\ny\"}]");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2);  // no temporary left
    fs::remove_all(dir);
}

TEST(ExportFile, MissingDirectoryIsAnError) {
    // The parent directories do not exist, and the export is expected to report that and not
    // create them.
    const std::string path = "/nonexistent-vetch-dir/sub/out.csv";
    const auto failed = apply_export(one_cell(V::integer(1)), csv({{"path", V::string(path)}}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              "Query execution error: Failed to write CSV export to '/nonexistent-vetch-dir/sub/out.csv': "
              "No such file or directory (os error 2)");
    const auto json_failed = apply_export(one_cell(V::integer(1)), json({{"path", V::string(path)}}));
    ASSERT_FALSE(json_failed.has_value());
    // rfind with position 0 can match only at the start, so this tests the prefix alone; the rest
    // of the message is covered by the CSV case.
    EXPECT_EQ(json_failed.error().to_string().rfind("Query execution error: Failed to write JSON export to '", 0), 0u);
}

// A path through symbolic links writes the file the last link names and keeps the links; a
// target that is not a regular file is written in place, never replaced by one; a pipe without
// a reader is refused rather than waited on.
TEST(ExportFile, LinksAreFollowedAndSpecialFilesAreNotReplaced) {
    const fs::path dir = fresh_dir("special");
    const QueryResult result = one_cell(V::integer(7));
    const std::string document = "c\n7\n";
    const auto export_to = [&](const fs::path& path) {
        return apply_export(result, csv({{"path", V::string(path.string())}}));
    };
    fs::create_directory(dir / "real");
    std::ofstream(dir / "real" / "data.csv") << "old\n";
    // A relative link target is resolved from the link's own directory, not from the working
    // directory. link2.csv adds a second hop, and dangling.csv names a file that does not exist
    // until the export creates it.
    fs::create_symlink("real/data.csv", dir / "link.csv");
    fs::create_symlink("link.csv", dir / "link2.csv");
    fs::create_symlink(dir / "real" / "later.csv", dir / "dangling.csv");
    for (const char* link : {"link.csv", "link2.csv", "dangling.csv"}) {
        SCOPED_TRACE(link);
        const auto done = export_to(dir / link);
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        // symlink_status looks at the link itself. Renaming a new file over the link's name would
        // turn it into a regular file and fail here.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / link)));
        EXPECT_EQ(read_file(dir / link), document);
    }
    // Both links end at this one file, so it was written twice; the content shows that the second
    // export replaced the first and did not append.
    EXPECT_EQ(read_file(dir / "real" / "data.csv"), document);
    EXPECT_EQ(read_file(dir / "real" / "later.csv"), document);

    // A null device of its own (making one needs the right to; the system's is never touched).
    const fs::path null_device = dir / "null";
    // Major 1, minor 3 is the null device on Linux. Without the right to create device nodes mknod
    // fails and this part is passed over, while the rest of the test still runs.
    if (::mknod(null_device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        const auto to_null = export_to(null_device);
        ASSERT_TRUE(to_null.has_value()) << to_null.error().to_string();
        // Replacing the target by rename would have left a regular file under this name.
        EXPECT_TRUE(fs::is_character_file(null_device));
    }

    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing normally blocks until a reader comes, which would hang the test.
    // A non-blocking open fails at once with ENXIO, the error 6 expected below.
    const auto no_reader = export_to(fifo);
    ASSERT_FALSE(no_reader.has_value());
    EXPECT_EQ(no_reader.error().to_string(), fmt::format("Query execution error: Failed to write CSV export to '{}': "
                                                         "No such device or address (os error 6)",
                                                         fifo.string()));
    // O_NONBLOCK lets the reading end open although no writer exists yet. It has to stay open
    // during the export, so that the writer finds a reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The document is 4 bytes and fits in the pipe's buffer, so the export can finish before
    // anything is read.
    ASSERT_TRUE(export_to(fifo).has_value());
    // The buffer is zeroed and longer than the document, so the bytes read are followed by a
    // terminator and can be compared as a string.
    char got[16] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), static_cast<ssize_t>(document.size()));
    EXPECT_EQ(std::string(got), document);
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fifo));

    const auto to_dir = export_to(dir / "real");
    ASSERT_FALSE(to_dir.has_value());
    EXPECT_NE(to_dir.error().to_string().find("Is a directory (os error 21)"), std::string::npos);
    // The link points at itself. Following it has to end in an error and not go on forever; which
    // error is left open.
    fs::create_symlink("loop", dir / "loop");
    EXPECT_FALSE(export_to(dir / "loop").has_value());
    fs::remove_all(dir);
}

// A write that fails half-way (here: past the file-size limit) leaves the old target whole and
// no temporary file behind.
TEST(ExportFile, FailedWriteLeavesTheOldTargetIntact) {
    const fs::path dir = fresh_dir("fsize");
    const fs::path target = dir / "keep.csv";
    const std::string old_contents = "precious\n";
    std::ofstream(target) << old_contents;
    QueryResult big{{"a"}, {}};
    // Each row takes 101 bytes with its newline, so the document is 2 + 1000 * 101 = 101002 bytes,
    // far beyond the limit of 4096 set below.
    for (int i = 0; i < 1000; ++i) big.rows.push_back(Row{{"a", V::string(std::string(100, 'x'))}});

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 4096;
    // By default SIGXFSZ ends the process. Once it is ignored, the write fails with EFBIG, the
    // error 27 that the message must carry.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // No assertion stands between lowering the limit and restoring it: an early return there would
    // leave later tests under the small limit.
    const auto failed = apply_export(big, csv({{"path", V::string(target.string())}}));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), fmt::format("Query execution error: Failed to write CSV export to '{}': "
                                                      "File too large (os error 27)",
                                                      target.string()));
    EXPECT_EQ(read_file(target), old_contents);
    // The one entry is the target itself, so the partly written temporary has been removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    fs::remove_all(dir);
}

// The same on a full file system: a 64 KiB tmpfs (needs the right to mount; skipped without).
TEST(ExportFile, FullFileSystemLeavesTheOldTargetIntact) {
    const fs::path dir = fresh_dir("tmpfs");
    // Mounting over the new directory confines the full disk to this test. When it is refused, the
    // directory is removed first, because GTEST_SKIP returns from the test.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const fs::path target = dir / "keep.json";
    const std::string old_contents = "[\"precious\"]";
    std::ofstream(target) << old_contents;
    QueryResult big{{"a"}, {}};
    // Each object takes 108 bytes, so with commas and brackets the document is 218001 bytes, more
    // than three times the 65536 bytes of the file system.
    for (int i = 0; i < 2000; ++i) big.rows.push_back(Row{{"a", V::string(std::string(100, 'y'))}});
    const auto failed = apply_export(big, json({{"path", V::string(target.string())}}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("No space left on device"), std::string::npos) << failed.error().to_string();
    // The old text can survive only if the new document is completely written elsewhere before the
    // target is touched.
    EXPECT_EQ(read_file(target), old_contents);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    ::umount(dir.c_str());
    // The directory can be removed only after the unmount above, since a mount point in use cannot
    // be deleted.
    fs::remove_all(dir);
}

// Each test gets a new in-memory graph holding both fixture data sets, which together give four
// Person nodes: Ann, Bob, Cid and Dee.
struct ExportStatements : ::testing::Test {
    Graph graph = testing::memory_graph();
    ExportStatements() {
        run(graph, kF1);
        run(graph, kF2);
    }
    // The summary is returned by value because the pointer from as() leads into the local result,
    // which ends with this call. A result of another kind is recorded as a failure and gives an
    // empty summary.
    ExportSummary exported(std::string_view text) {
        const VtqlResult result = run(graph, text);
        EXPECT_EQ(result.kind(), VtqlResultKind::Export) << text;
        const ExportSummary* summary = result.as<ExportSummary>();
        return summary ? *summary : ExportSummary{};
    }
};

TEST_F(ExportStatements, FindExportsItsRows) {
    // The ORDER BY fixes the row order, so each export clause appended to this text can be
    // compared byte for byte.
    const std::string q26 = "FIND n.name, n.age FROM (n:Person) WHERE n.city = 'Rome' ORDER BY n.name";
    const ExportSummary as_csv = exported(q26 + " EXPORT csv");
    EXPECT_EQ(as_csv.output, "n.name,n.age\nBob,25\nDee,30\n");
    EXPECT_EQ(as_csv.rows_exported, 2u);
    EXPECT_EQ(as_csv.format_name, "CSV");
    EXPECT_EQ(exported(q26 + " EXPORT json").output, "[{\"n.name\":\"Bob\",\"n.age\":25},{\"n.name\":\"Dee\",\"n.age\":30}]");
    EXPECT_EQ(exported(q26 + " EXPORT csv WITH separator = ';', header = false").output, "Bob;25\nDee;30\n");
    // The notice does not adapt its wording to a count of one, hence "1 columns".
    EXPECT_EQ(exported("FIND n.name FROM (n:Person) EXPORT arrow").output,
              "Arrow RecordBatch: 1 columns x 4 rows. Use graph.arrow_export for binary serialization.");

    const fs::path dir = fresh_dir("statement");
    const fs::path target = dir / "rome.json";
    // Options after WITH are separated by commas, and the path takes effect together with pretty.
    const ExportSummary written = exported(q26 + " EXPORT json WITH path = '" + target.string() + "', pretty = true");
    EXPECT_EQ(read_file(target), written.output);
    EXPECT_EQ(written.output, "[\n  {\"n.name\":\"Bob\",\"n.age\":25},\n  {\"n.name\":\"Dee\",\"n.age\":30}\n]");
    // Parquet takes its target right after the format name, without a WITH clause. The rows are
    // counted but no file appears.
    const ExportSummary parquet = exported("FIND n.name FROM (n:Person) EXPORT parquet '" + (dir / "x.parquet").string() + "'");
    EXPECT_EQ(parquet.rows_exported, 4u);
    EXPECT_FALSE(fs::exists(dir / "x.parquet"));
    fs::remove_all(dir);

    // A failed write makes the whole statement fail, with the same message that apply_export gives
    // when called directly.
    EXPECT_EQ(testing::error_of(graph, q26 + " EXPORT csv WITH path = '/nonexistent-vetch-dir/x.csv'"),
              "Query execution error: Failed to write CSV export to '/nonexistent-vetch-dir/x.csv': "
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
