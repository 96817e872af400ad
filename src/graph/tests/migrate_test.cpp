// The layout migration inside Graph::open over a real directory: fabricated legacy data opens
// as a current database, and an open killed in the middle of the migration (at the end of the
// copy, after the adjacency rebuild, right after activation) is finished by the next open.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/log.hpp"
#include "graph/open.hpp"
#include "open_test_support.hpp"
#include "storage/layout_migrate/testing/legacy_fixture.hpp"

namespace vetchdb {
namespace {

namespace fs = std::filesystem;
namespace fixture = storage::legacy_fixture;
using base::log::CaptureSink;
using base::log::Level;
using open_testing::open_dir;
using storage::StorageProfile;

// A fixed directory under the test's working directory (the child of a death test re-runs the
// test body up to its statement, so it must find the same path), holding the legacy fixture.
fs::path legacy_directory(std::string_view name) {
    fs::path dir = fs::current_path() / fmt::format("migrate-{}", name);
    fs::remove_all(dir);
    auto kv = storage::open_kiln_engine(dir.string(), StorageProfile::Default).value();
    auto storage = storage::Storage::open(kv, StorageProfile::Default).value();
    EXPECT_TRUE(fixture::fill(*storage));
    EXPECT_TRUE(kv->flush().has_value());
    return dir;
}

// Opens `dir` and dies by SIGKILL as soon as a log line containing `needle` is written.
void open_and_die_at(const fs::path& dir, std::string needle) {
    base::log::set_sink(std::make_shared<const base::log::Sink>([needle](const base::log::Record& r) {
                            if (r.message.find(needle) != std::string_view::npos) ::raise(SIGKILL);
                        }),
                        Level::Info);
    (void)open_dir(dir);
    std::exit(3);  // the needle never came
}

void expect_migrated(const Graph& graph) {
    auto& storage = *graph->storage;
    EXPECT_EQ(open_testing::meta(graph, "layout_format"), 2u);
    EXPECT_EQ(open_testing::meta(graph, "legacy_cleanup_done"), 1u);
    EXPECT_EQ(storage.catalog().get(storage::meta_key("layout_migration_state")).value(), storage::to_bytes("complete"));
    EXPECT_EQ(storage.get_all_nodes().value().size(), 2u);
    EXPECT_EQ(storage.get_current_version(fixture::id_of(1)).value(), 2u);
    EXPECT_EQ(storage.get_node_version(fixture::id_of(2), 1).value().timestamp, 30u);
    EXPECT_EQ(storage.max_indexed_timestamp().value(), 30u);
    EXPECT_EQ(storage.catalog().get(storage::meta_key("rdf_prefixes")).value(), storage::to_bytes(fixture::kPrefixes));
    EXPECT_GE(graph->next_tx_id.load(), 9u);
    EXPECT_GT(graph->next_timestamp.load(), 30u);
    EXPECT_EQ(graph->out_adjacency.value.at(fixture::id_of(1)), std::vector<Uuid>{fixture::kEdgeId});
    auto left = storage::collect(*storage.default_tree().iter()).value();
    ASSERT_EQ(left.size(), 1u) << "only the marker stays (the legacy property index went with the format step)";
    EXPECT_EQ(left[0].first, storage::to_bytes("meta:layout_migrated_to"));
}

TEST(MigrateAtOpen, FabricatedLegacyDataOpensAsACurrentDatabase) {
    fs::path dir = legacy_directory("whole");
    CaptureSink logs(Level::Info);
    auto graph = open_dir(dir);
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    EXPECT_TRUE(logs.contains("migración de layout v1→v2: iniciando en fase Copying"));
    EXPECT_TRUE(logs.contains("migración de layout v1→v2 completa"));
    expect_migrated(*graph);
    graph = base::fail(DbError::other("dropped"));
    fs::remove_all(dir);
}

void expect_resumed_after_kill(std::string_view name, std::string needle, std::string_view resumed_line) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::path dir = legacy_directory(name);
    EXPECT_EXIT(open_and_die_at(dir, needle), ::testing::KilledBySignal(SIGKILL), "");
    CaptureSink logs(Level::Info);
    auto graph = open_dir(dir);
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    EXPECT_TRUE(logs.contains(resumed_line));
    expect_migrated(*graph);
    graph = base::fail(DbError::other("dropped"));
    fs::remove_all(dir);
}

TEST(MigrateAtOpen, KilledAtTheEndOfTheCopyTheNextOpenCopiesAgain) {
    expect_resumed_after_kill("copy", "copy completo", "iniciando en fase Copying");
}

TEST(MigrateAtOpen, KilledAfterTheAdjacencyRebuildTheNextOpenResumesRebuilding) {
    expect_resumed_after_kill("rebuild", "adyacencia v2 reconstruida", "iniciando en fase Rebuilding");
}

TEST(MigrateAtOpen, KilledRightAfterActivationTheNextOpenOnlyCleansUp) {
    expect_resumed_after_kill("activated", "layout v2 ACTIVADO",
                              "layout v2 activo con limpieza pendiente — reanudando cleanup del legacy");
}

}  // namespace
}  // namespace vetchdb
