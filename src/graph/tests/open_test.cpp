// Opening a database: a new directory, the directory lock between two opens, the refused
// engine, the welcome banner, the in-memory database and its log file, the property-index
// format step and the taxonomy rebuilt at open.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "graph/open.hpp"
#include "open_test_support.hpp"
#include "graph/open_prop_index_format.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb {
namespace {

namespace fs = std::filesystem;
using namespace open_testing;
using base::log::CaptureSink;
using base::log::Level;
using storage::StorageProfile;
using Clock = std::chrono::steady_clock;

// Writes records straight into the trees of a closed database directory.
template <class Fill>
void with_storage(const fs::path& dir, Fill fill) {
    // Opening the engine here needs the directory lock, so each Graph on `dir` must already be
    // dropped. Both handles are locals and go when the helper returns, which lets the caller open
    // the database again straight away.
    auto kv = storage::open_kiln_engine(dir.string(), StorageProfile::Default).value();
    auto storage = storage::Storage::open(kv, StorageProfile::Default).value();
    fill(*storage);
    // The records are flushed before the handles go, so the next open reads them from the
    // directory. A failed ASSERT in this helper, or in a `fill` lambda, leaves only that function;
    // the test body carries on.
    ASSERT_TRUE(kv->flush().has_value());
}

// Inserts the encoded record under its key in the node tree and nothing else: no transaction, log
// record or index entry. Whatever a later open reports beyond the record itself was therefore
// derived by that open.
void put_node(storage::Storage& storage, const Node& node) {
    ASSERT_TRUE(storage.entities().insert(storage::node_key(node.id), node.to_msgpack().value()).has_value());
}
// The edge counterpart of put_node: one record in the edge tree, with no check that the end nodes
// exist and no adjacency entry written.
void put_edge(storage::Storage& storage, const Edge& edge) {
    ASSERT_TRUE(storage.edges().insert(storage::edge_key(edge.id), edge.to_msgpack().value()).has_value());
}

TEST(OpenGraph, ANewDirectoryBecomesAnEmptyDatabase) {
    TempDir parent;
    // The path is a child that does not exist yet, so the open has to create the directory as well
    // as its contents.
    fs::path dir = parent.path / "db";
    CaptureSink logs(Level::Info);
    auto graph = open_dir(dir);
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    for (auto name : {"conf", "db", "vetch.wal", "indexes"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
    // Opening writes no log record of its own. The empty log is also what leads to the "WAL is
    // empty" line and to the absence of a replay line below.
    EXPECT_EQ(fs::file_size(dir / "vetch.wal"), 0u);
    EXPECT_TRUE(logs.contains("Loading and rebuilding indices..."));
    EXPECT_TRUE(logs.contains("WAL is empty, nothing to recover"));
    EXPECT_TRUE(logs.contains("Logical clocks restored: next_timestamp=1, next_tx_id=1"));
    EXPECT_FALSE(logs.contains("Replaying committed operations"));
    EXPECT_EQ((*graph)->next_timestamp.load(), 1u);
    EXPECT_EQ((*graph)->next_tx_id.load(), 1u);
    EXPECT_EQ(meta(*graph, "prop_idx_format"), 2u);
    EXPECT_EQ(meta(*graph, "layout_format"), 2u);
    EXPECT_EQ(meta(*graph, "legacy_cleanup_done"), 1u);
    EXPECT_TRUE((*graph)->storage->get_all_nodes().value().empty());
    EXPECT_EQ((*graph)->read_only, nullptr);
}

TEST(OpenGraph, ASecondOpenFailsAtTheDirectoryLockUntilTheFirstGraphIsGone) {
    TempDir dir;
    auto first = open_dir(dir.path);
    ASSERT_TRUE(first.has_value());
    Graph copy = *first;  // a second handle keeps the database open
    // The attempt counter is not tied to one open, so the tests take its value beforehand and
    // compare the difference.
    const std::uint64_t attempts = storage::kiln_open_attempts();
    auto start = Clock::now();
    auto second = open_dir(dir.path);
    auto waited = Clock::now() - start;
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(),
              "Storage error: la base kiln en " + dir.path.string() +
                  " ya está abierta por otro proceso (VetchDB admite un solo escritor por directorio). Cerrar el otro "
                  "proceso, o abrir una copia.");
    // It kept trying for the whole 1.5 s window (a busy machine can only lengthen the wait).
    EXPECT_GE(storage::kiln_open_attempts() - attempts, 2u);
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
}

TEST(OpenGraph, DroppingEveryHandleReleasesTheDirectoryAtOnce) {
    TempDir dir;
    {
        // Both handles live in this inner block, and its closing brace drops the copy and then the
        // original. The lock must be free from that point, with no delay for the next open to sit
        // out.
        auto graph = open_dir(dir.path);
        ASSERT_TRUE(graph.has_value());
        Graph copy = *graph;
    }
    const std::uint64_t attempts = storage::kiln_open_attempts();
    auto again = open_dir(dir.path);
    // Success alone would not prove a prompt release, since an open keeps retrying for a while.
    // The attempt count of exactly one below rules out a lock that was freed late.
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(storage::kiln_open_attempts() - attempts, 1u) << "the first attempt succeeds";
}

TEST(OpenGraph, MarlIsRefusedWithoutTouchingTheDisk) {
    TempDir parent;
    // Only the parent exists at this point, so finding no "db" afterwards shows that the engine
    // was refused before any directory was created.
    auto opened = Graph::open(parent.path / "db", Graph::StorageEngine::Marl, StorageProfile::Default);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kv_kind(), KvErrorKind::Unsupported);
    EXPECT_FALSE(fs::exists(parent.path / "db"));
    auto memory = Graph::in_memory(Graph::StorageEngine::Marl, StorageProfile::Default);
    ASSERT_FALSE(memory.has_value());
    // Both ways of opening must refuse with the same text, so the message cannot depend on a path.
    EXPECT_EQ(memory.error().to_string(), opened.error().to_string());
}

// The banner as its lines are specified: two empty lines, then each line ended by a newline.
std::string expected_banner() {
    // The symbols are spelled as UTF-8 bytes. A hex escape runs on for as long as hex digits
    // follow, so the character after each one matters: the space before "ACID" and the X in "XICO"
    // end theirs, whereas a letter from A to F would be swallowed.
    const char* lines[] = {
        "    Welcome to VetchDB! \xF0\x9F\x8C\xBF",
        "",
        "         |\\__/,|   (`\\",
        "       _.|o o  |_   ) )",
        "    -(((---(((--------",
        "",
        "    Your graph database with:",
        "    \xE2\x9C\x93 ACID Transactions",
        "    \xE2\x9C\x93 MVCC Time-Travel",
        "    \xE2\x9C\x93 Deadlock Detection",
        "    \xE2\x9C\x93 WAL Durability",
        "",
        "    Made with \xE2\x9D\xA4\xEF\xB8\x8F",
        "    VIVA M\xC3\x89XICO! \xF0\x9F\x87\xB2\xF0\x9F\x87\xBD",
        "",
        "            ",
    };
    std::string out = "\n\n";
    // Each entry gets its newline here, including the last one, which holds only blanks. The
    // banner therefore ends with a line of spaces, and an editor that trims such blanks would
    // break the comparison.
    for (auto* line : lines) out += std::string(line) + "\n";
    return out;
}

TEST(OpenGraph, TheBannerIsPrintedExactlyWhenVetchdbFirstRunIsSet) {
    struct Case { const char* value; bool printed; };
    // A null value stands for an unset variable. The byte 0xFF cannot occur in UTF-8, and that
    // case expects no banner although the variable is set.
    Case cases[] = {{nullptr, false}, {"", true}, {"1", true}, {"\xFF", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        TempDir dir;
        if (c.value) ::setenv("VETCHDB_FIRST_RUN", c.value, 1);
        else ::unsetenv("VETCHDB_FIRST_RUN");
        ::testing::internal::CaptureStdout();
        auto graph = open_dir(dir.path);
        // The capture ends and the variable is cleared before the first assertion, because a
        // failing ASSERT leaves the test at once and would carry both over into later tests.
        std::string out = ::testing::internal::GetCapturedStdout();
        ::unsetenv("VETCHDB_FIRST_RUN");
        ASSERT_TRUE(graph.has_value());
        EXPECT_EQ(out, c.printed ? expected_banner() : "");
    }
}

TEST(InMemoryGraph, StartsEmptyAtClockOneAndItsOwnerOnlyLogGoesWithTheLastHandle) {
    auto a = Graph::in_memory(Graph::StorageEngine::Kiln, StorageProfile::Mobile);
    auto b = Graph::in_memory(Graph::StorageEngine::Kiln, StorageProfile::Default);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ((*a)->next_tx_id.load(), 1u);
    EXPECT_EQ((*a)->next_timestamp.load(), 1u);
    EXPECT_TRUE((*a)->storage->get_all_nodes().value().empty());

    // The paths are copied out now because the graphs that own the logs are dropped before the
    // files are looked for.
    fs::path log_a = (*a)->wal->path(), log_b = (*b)->wal->path();
    EXPECT_NE(log_a, log_b);
    EXPECT_EQ(log_a.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(log_a.filename().string().starts_with("vetch--"));
    EXPECT_TRUE(log_a.filename().string().ends_with(".wal"));
    // The prefix "vetch--" is 7 characters long and the hyphenated text of a UUID takes 36, so
    // this cuts out exactly the part between the prefix and ".wal".
    EXPECT_TRUE(Uuid::parse(log_a.filename().string().substr(7, 36)).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(log_a.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log holds every record in clear text";

    // Writes to one are not visible in the other.
    ASSERT_TRUE((*a)->storage->catalog().insert(storage::as_view("mk"), storage::as_view("v")).has_value());
    // Two layers are unwrapped: value() asserts that the read itself worked, and has_value() then
    // tells whether the key was there. A missing key is a successful read.
    EXPECT_FALSE((*b)->storage->catalog().get(storage::as_view("mk")).value().has_value());

    std::optional<Graph> copy = *a;
    // Assigning an error to the result destroys the Graph it held, which is how these tests drop a
    // handle without ending its scope.
    a = base::fail(DbError::other("dropped"));
    EXPECT_TRUE(fs::exists(log_a)) << "a copy still holds the graph";
    copy.reset();
    EXPECT_FALSE(fs::exists(log_a));
    EXPECT_TRUE(fs::exists(log_b));
    b = base::fail(DbError::other("dropped"));
    EXPECT_FALSE(fs::exists(log_b));
}

TEST(InMemoryGraph, TheFirstTransactionIsOneAtOneAndItsCommitIsLogged) {
    auto graph = Graph::in_memory(Graph::StorageEngine::Kiln, StorageProfile::Default);
    ASSERT_TRUE(graph.has_value());
    auto tx = graph->begin_transaction();
    EXPECT_EQ(tx->tx_id(), 1u);
    EXPECT_EQ(tx->start_timestamp(), 1u);
    Node node{id_of(1), "Person", {{"name", PropertyValue::string("Ada")}}, NodeKind::Individual};
    ASSERT_TRUE(tx->add_node(node).has_value());
    auto committed = tx->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    auto records = (*graph)->wal->read_all().value();
    // The size is asserted first because the indexed reads below rely on it. The order matters
    // too: the node's record has to lie between the Begin and the Commit of its transaction.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(std::get<wal::Begin>(records[0].v).tx_id, 1u);
    EXPECT_EQ(std::get<wal::InsertNode>(records[1].v).node, node);
    EXPECT_EQ(std::get<wal::Commit>(records[2].v).tx_id, 1u);
    EXPECT_EQ((*graph)->storage->get_node(node.id).value(), node);
}

TEST(InMemoryGraph, ALogFileAlreadyUnderTheNameIsNeverAdopted) {
    auto log = create_temporary_log();
    ASSERT_TRUE(log.has_value());
    fs::path path = log->wal->path();
    // Creating the same name again fails: the name is claimed exclusively.
    EXPECT_EQ(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), -1);
    // The log handle is released first and the remover second; once both are gone, the file must
    // be gone too.
    log->wal.reset();
    log->remover.reset();
    EXPECT_FALSE(fs::exists(path));
}

TEST(PropertyIndexFormat, AnOldFormatLosesItsLegacyKeysAndReindexesEveryNodeInBatches) {
    TempDir dir;
    // Creates a database in the current format. The returned graph is a temporary that dies at the
    // end of this statement, so the lock is free for with_storage.
    ASSERT_TRUE(open_dir(dir.path).has_value());
    with_storage(dir.path, [](storage::Storage& storage) {
        // With a progress line after every 1000 nodes, 2500 nodes give lines at 1000 and 2000, and
        // the last 500 show up only in the final total. This also covers a last batch that is not
        // full.
        for (std::uint32_t i = 0; i < 2500; ++i)
            put_node(storage, Node{id_of(i), "Person", {{"name", PropertyValue::string("n" + std::to_string(i))}},
                                   NodeKind::Individual});
        // Without its format mark the database counts as an old one at the next open. The two keys
        // added below are the ones the closing log line reports as removed.
        ASSERT_TRUE(storage.catalog().remove(storage::meta_key("prop_idx_format")).has_value());
        ASSERT_TRUE(storage.default_tree().insert(storage::as_view("idx:prop:name:a"), {}).has_value());
        ASSERT_TRUE(storage.default_tree().insert(storage::as_view("idx:prop:name:b"), {}).has_value());
    });
    CaptureSink logs(Level::Info);
    auto graph = open_dir(dir.path);
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    std::vector<std::string> lines;
    for (auto& r : logs.records())
        if (r.message.find("propiedades") != std::string::npos || r.message.starts_with("rebuild_property_index"))
            lines.push_back(r.message);
    std::vector<std::string> expected = {
        "Migrando índice de propiedades v1 → v2 (claves tipadas)…",
        "rebuild_property_index: 1000 nodos procesados…",
        "rebuild_property_index: 2000 nodos procesados…",
        "Índice de propiedades migrado: 2 claves legadas eliminadas, 2500 nodos reindexados",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(meta(*graph, "prop_idx_format"), 2u);
    EXPECT_FALSE((*graph)->storage->default_tree().contains_key(storage::as_view("idx:prop:name:a")).value());
    // put_node wrote no index entry, so this hit can only come from the reindexing. Node 1234 lies
    // in the second batch.
    EXPECT_EQ((*graph)->storage->lookup_property_index("name", PropertyValue::string("n1234")).value(),
              std::vector<Uuid>{id_of(1234)});

    // The graph has to go before the directory can be opened again, and the captured lines are
    // cleared so that those of the first migration do not fail the check below.
    graph = base::fail(DbError::other("dropped"));
    logs.clear();
    ASSERT_TRUE(open_dir(dir.path).has_value());
    EXPECT_FALSE(logs.contains("Migrando índice de propiedades")) << "format 2 is not migrated again";
}

TEST(TaxonomyAtOpen, ClassesAndTheirEdgesSeedTheTaxonomy) {
    std::optional<TaxonomySeed> installed;
    int installs = 0;
    // The hook keeps the seed as it arrives and builds nothing, so the test can compare exactly
    // what the open collected. It refers to locals of this test.
    set_open_extensions({nullptr, [&](const Graph&, TaxonomySeed seed) -> DbResult<void> {
                             ++installs;
                             installed = std::move(seed);
                             return {};
                         }});
    TempDir dir;
    ASSERT_TRUE(open_dir(dir.path).has_value());
    EXPECT_EQ(installs, 0) << "no class node: no taxonomy";

    Node animal{id_of(1), "Animal", {{"iri", PropertyValue::string("http://ex.org/Animal")}}, NodeKind::Class};
    // An iri that is not a string: the node still counts as a class but adds no entry to the iris.
    Node dog{id_of(2), "Dog", {{"iri", PropertyValue::integer(7)}}, NodeKind::Class};
    Node rex{id_of(3), "Rex", {}, NodeKind::Individual};
    // A class without an iri right after one with an iri (the records are read in id order).
    Node bird{id_of(4), "Bird", {{"iri", PropertyValue::string("http://ex.org/Bird")}}, NodeKind::Class};
    Node cat{id_of(5), "Cat", {}, NodeKind::Class};
    with_storage(dir.path, [&](storage::Storage& storage) {
        for (auto* n : {&animal, &dog, &rex, &bird, &cat}) put_node(storage, *n);
        put_edge(storage, Edge{id_of(10), dog.id, animal.id, "subClassOf", {}});
        put_edge(storage, Edge{id_of(11), dog.id, rex.id, "subClassOf", {}});  // to an individual: ignored
        put_edge(storage, Edge{id_of(12), rex.id, dog.id, "instanceOf", {}});
        put_edge(storage, Edge{id_of(13), rex.id, animal.id, "likes", {}});
        ASSERT_TRUE(storage.catalog().insert(storage::meta_key("rdf_prefixes"), storage::as_view(R"({"ex":"http://ex.org/"})")).has_value());
    });
    ASSERT_TRUE(open_dir(dir.path).has_value());
    ASSERT_EQ(installs, 1);
    std::vector<std::pair<Uuid, std::string>> classes{
        {animal.id, "Animal"}, {dog.id, "Dog"}, {bird.id, "Bird"}, {cat.id, "Cat"}};
    EXPECT_EQ(installed->classes, classes);
    EXPECT_EQ(installed->iris, (std::vector<std::pair<std::string, Uuid>>{{"http://ex.org/Animal", animal.id},
                                                                          {"http://ex.org/Bird", bird.id}}));
    // A subclass link is stored as parent then child, the reverse of its edge: dog to animal
    // becomes {animal, dog}. An instance pair keeps the direction of its edge, so rex to dog stays
    // {rex, dog}.
    EXPECT_EQ(installed->subclass_links, (std::vector<std::pair<Uuid, Uuid>>{{animal.id, dog.id}}));
    EXPECT_EQ(installed->instances, (std::vector<std::pair<Uuid, Uuid>>{{rex.id, dog.id}}));
    EXPECT_EQ(installed->prefixes, (std::map<std::string, std::string>{{"ex", "http://ex.org/"}}));

    with_storage(dir.path, [](storage::Storage& storage) {
        // Valid JSON, but an array where the prefixes are expected as an object, so reading them
        // fails.
        ASSERT_TRUE(storage.catalog().insert(storage::meta_key("rdf_prefixes"), storage::as_view("[1]")).has_value());
    });
    CaptureSink logs(Level::Warn);
    auto graph = open_dir(dir.path);
    ASSERT_TRUE(graph.has_value()) << "a taxonomy failure does not stop the open";
    EXPECT_TRUE(logs.contains(Level::Warn, "Taxonomy rebuild skipped: Serialization error: catálogo de prefijos RDF ilegible: "));
    // The count still stands at one from the earlier open: the unreadable prefixes ended the
    // rebuild before the hook was called.
    EXPECT_EQ(installs, 1);
    // The hook outlives the test unless it is replaced, and it holds references to locals that are
    // about to go.
    set_open_extensions({});
}

}  // namespace
}  // namespace vetchdb
