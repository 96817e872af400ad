// Opening a database directory, and the in-memory database.
#include "graph/open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/durable_dirs.hpp"
#include "base/log.hpp"
#include "base/side_thread.hpp"
#include "base/utf8.hpp"
#include "graph/open_prop_index_format.hpp"
#include "graph/recovery.hpp"
#include "storage/kv/kiln/kiln_open.hpp"
#include "storage/layout_migrate/layout_migrate.hpp"

namespace vetchdb {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vetchdb::graph";

// The process-wide extensions. Built on first use: subsystems may register from their own static
// initialisers, which can run before this file's.
struct ExtensionSlot {
    std::mutex mutex;
    OpenExtensions extensions;
};
ExtensionSlot& extension_slot() {
    static ExtensionSlot slot;
    return slot;
}

// The clocks of a fresh temporary database: an absent, zero or unreadable meta gives 1.
std::uint64_t initial_clock(storage::Storage& storage, std::string_view name) {
    auto stored = storage::Storage::get_meta_u64(storage.catalog(), name);
    if (!stored || !*stored || **stored == 0) return 1;
    return **stored;
}

DbResult<std::shared_ptr<IndexManagerApi>> make_index_manager(const std::optional<fs::path>& dir,
                                                              const std::shared_ptr<storage::Storage>& storage) {
    auto make = open_extensions().make_index_manager;
    if (!make) return std::shared_ptr<IndexManagerApi>{};
    return make(dir, storage);
}

}  // namespace

namespace {

// The phases of the last successful open, published whole at its end.
struct PhaseSlot {
    std::mutex mutex;
    OpenPhaseTimes times;
};
PhaseSlot& phase_slot() {
    static PhaseSlot slot;
    return slot;
}

// Seconds since the previous call (or the construction).
class PhaseClock {
public:
    double lap() {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        return seconds;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// open_over_storage with its phases timed into `times` (the storage phase is the caller's).
DbResult<Graph> open_timed(const fs::path& dir, std::shared_ptr<storage::Storage> storage, OpenPhaseTimes& times) {
    PhaseClock clock;
    TRY(storage::layout_migrate::ensure_layout_v2(*storage));

    // A commit applied from the log means the log's first append was synced before it.
    const auto applied_upto = TRY(storage::Storage::get_meta_u64(storage->catalog(), "wal_applied_upto"));
    auto wal = TRY(Wal::open(dir / "vetch.wal", {.first_append_synced = applied_upto.value_or(0) > 0}));

    fs::path index_dir = dir / "indexes";
    if (int err = base::create_directory_durably(index_dir); err != 0)
        VLOG_WARN(kTarget, "Failed to create index directory: {}", IoError::from_errno(err).to_string());
    VLOG_INFO(kTarget, "Loading and rebuilding indices...");
    times.log_read += clock.lap();
    auto index_manager = TRY(make_index_manager(index_dir, storage));
    times.index_refill = clock.lap();

    // The log is read once; analysis and replay share the records.
    VLOG_INFO("vetchdb::wal", "Starting WAL recovery...");
    auto records = TRY(wal->read_all());
    RecoveryInfo info;
    if (records.empty()) VLOG_INFO("vetchdb::wal", "WAL is empty, nothing to recover");
    else info = analyze_records(records);
    TRY(check_transaction_brackets(records));
    if (!info.uncommitted.empty())
        VLOG_WARN(kTarget, "Found {} uncommitted transactions, will be rolled back", info.uncommitted.size());

    times.log_read += clock.lap();
    // With nothing to replay, no step before the taxonomy's changes a node or an edge, so the
    // taxonomy's scan of them runs beside the adjacency load; it is installed at its own step.
    std::optional<DbResult<std::optional<TaxonomySeed>>> taxonomy;
    std::optional<base::SideThread> taxonomy_scan;
    if (records.empty())
        taxonomy_scan.emplace("vetch-taxonomy", [&taxonomy, &storage = *storage] {
            taxonomy.emplace(build_taxonomy_seed(storage));
        });
    auto adjacency = recovery::load_adjacency(*storage);
    if (taxonomy_scan) taxonomy_scan->join();
    auto [outgoing, incoming] = TRY(std::move(adjacency));
    times.adjacency = clock.lap();
    auto clocks = TRY(recovery::restore_clocks(*storage, info));

    GraphParts parts;
    parts.storage = std::move(storage);
    parts.out_adjacency = std::move(outgoing);
    parts.in_adjacency = std::move(incoming);
    parts.next_tx_id = clocks.next_tx_id;
    parts.next_timestamp = clocks.next_timestamp;
    parts.wal = std::move(wal);
    parts.index_manager = std::move(index_manager);
    Graph graph = TRY(Graph::assemble(std::move(parts)));

    if (info.total_records > 0) TRY(recovery::replay_committed(graph, records, info));
    records.clear();
    records.shrink_to_fit();

    TRY(ensure_property_index_format(graph));
    times.replay = clock.lap();
    if (taxonomy) install_taxonomy(graph, std::move(*taxonomy));
    else rebuild_taxonomy(graph);
    times.taxonomy = clock.lap();
    print_welcome_banner_if_asked();
    return graph;
}

}  // namespace

DbResult<Graph> open_over_storage(const fs::path& dir, std::shared_ptr<storage::Storage> storage) {
    OpenPhaseTimes times;
    return open_timed(dir, std::move(storage), times);
}

OpenPhaseTimes last_open_phase_times() {
    PhaseSlot& slot = phase_slot();
    std::lock_guard lock(slot.mutex);
    return slot.times;
}

void set_open_extensions(OpenExtensions extensions) {
    ExtensionSlot& slot = extension_slot();
    std::lock_guard lock(slot.mutex);
    slot.extensions = std::move(extensions);
}

OpenExtensions open_extensions() {
    ExtensionSlot& slot = extension_slot();
    std::lock_guard lock(slot.mutex);
    return slot.extensions;
}

const std::string_view kWelcomeBanner =
    "\n"
    "\n"
    "    Welcome to VetchDB! 🌿\n"
    "\n"
    "         |\\__/,|   (`\\\n"
    "       _.|o o  |_   ) )\n"
    "    -(((---(((--------\n"
    "\n"
    "    Your graph database with:\n"
    "    ✓ ACID Transactions\n"
    "    ✓ MVCC Time-Travel\n"
    "    ✓ Deadlock Detection\n"
    "    ✓ WAL Durability\n"
    "\n"
    "    Made with ❤️\n"
    "    VIVA MÉXICO! 🇲🇽\n"
    "\n"
    "            \n";

bool print_welcome_banner_if_asked() {
    const char* value = std::getenv("VETCHDB_FIRST_RUN");
    if (!value || !base::is_valid_utf8(std::string_view(value))) return false;
    std::fwrite(kWelcomeBanner.data(), 1, kWelcomeBanner.size(), stdout);
    std::fflush(stdout);
    return true;
}

DbResult<TemporaryLog> create_temporary_log() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return base::fail(DbError::io(IoError::from_errno(ec.value())));
    fs::path path = tmp / fmt::format("vetch--{}.wal", Uuid::new_v4().to_string());
    // Exclusive: never adopt a file someone placed under the name; 0600: the log holds every
    // record in clear text, and the temporary directory is shared.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(DbError::io(IoError::from_errno(errno)));
    ::close(fd);
    std::shared_ptr<void> remover(nullptr, [path](void*) { ::unlink(path.c_str()); });
    auto wal = Wal::open(path);
    if (!wal) return base::fail(wal.error());  // the remover deletes the file
    return TemporaryLog{std::move(*wal), std::move(remover)};
}

storage::StorageEngine to_storage_engine(Graph::StorageEngine engine) {
    return engine == Graph::StorageEngine::Kiln ? storage::StorageEngine::Kiln : storage::StorageEngine::Marl;
}

DbResult<Graph> Graph::open(const fs::path& given, StorageEngine engine, storage::StorageProfile profile) {
    // A relative path is taken against the working directory at the open: the files the database
    // makes by name later (large values, snapshots, index folders) stay in its directory after
    // the process changes its working directory.
    std::error_code ec;
    const fs::path absolute = given.is_relative() && !given.empty() ? fs::absolute(given, ec) : given;
    const fs::path& path = ec ? given : absolute;
    PhaseClock clock;
    auto storage = TRY(storage::open_directory_storage(path.string(), to_storage_engine(engine), profile));
    OpenPhaseTimes times;
    times.storage = clock.lap();
    Graph graph = TRY(open_timed(path, std::move(storage), times));
    PhaseSlot& slot = phase_slot();
    std::lock_guard lock(slot.mutex);
    slot.times = times;
    return graph;
}

DbResult<Graph> Graph::in_memory(StorageEngine engine, storage::StorageProfile profile) {
    auto storage = TRY(storage::open_temporary_storage(to_storage_engine(engine), profile));
    auto log = TRY(create_temporary_log());
    auto index_manager = TRY(make_index_manager(std::nullopt, storage));
    GraphParts parts;
    parts.next_timestamp = initial_clock(*storage, "next_timestamp");
    parts.next_tx_id = initial_clock(*storage, "next_tx_id");
    parts.storage = std::move(storage);
    parts.wal = std::move(log.wal);
    parts.release_last = std::move(log.remover);
    parts.index_manager = std::move(index_manager);
    return Graph::assemble(std::move(parts));
}

}  // namespace vetchdb
