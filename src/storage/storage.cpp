// Opening the storage object, catalog metas and the older layout's node keys.
#include "storage/storage.hpp"

#include <charconv>

#include "base/log.hpp"

namespace vetchdb::storage {

// Opens the storage object over a key-value engine and provides the helpers around it: tree
// lookup, write refusal after a failure, record counts, the stored clock and the parsing of older
// node keys. Opening takes the trees first and then loads the edge types through the catalog.
// Later calls share two pieces of state, each under its own mutex: the first recorded failure, and
// the counts, which are loaded on first use and then kept.
DbResult<std::shared_ptr<Storage>> Storage::open(KvEngineHandle engine, StorageProfile profile) {
    std::shared_ptr<Storage> storage(new Storage());
    storage->engine_ = std::move(engine);
    storage->profile_ = profile;
    storage->trees_.reserve(std::size(kTreeNames));
    // trees_ keeps the order of kTreeNames, which tree_by_name relies on. One failed tree gives up
    // the whole open.
    for (auto name : kTreeNames) storage->trees_.push_back(TRY(storage->engine_->open_tree(name)));
    storage->edge_types_ = TRY(EdgeTypeInterner::load(storage->catalog()));
    return storage;
}

// The pointer is borrowed from trees_, and an unknown name gives null.
KvTree* Storage::tree_by_name(std::string_view name) const {
    for (std::size_t i = 0; i < std::size(kTreeNames); ++i)
        if (kTreeNames[i] == name) return trees_[i].get();
    return nullptr;
}

// Reports the recorded failure. kv_kind is asked only of a Storage error; other kinds pass as
// General.
DbResult<void> Storage::check_writable() const {
    std::lock_guard lock(failure_mutex_);
    if (!failure_) return {};
    return base::fail(DbError::storage(
        {"storage accepts no more writes after a failed transaction (reopen the database): " +
             failure_->to_string(),
         failure_->kind() == DbErrorKind::Storage ? failure_->kv_kind() : KvErrorKind::General}));
}

void Storage::mark_failed(const DbError& error) {
    std::lock_guard lock(failure_mutex_);
    // Only the first error is kept, so the refusal names the original cause.
    if (!failure_) failure_ = error;
}

namespace {

DbResult<std::uint64_t> count_keys(KvTree& tree) {
    std::uint64_t n = 0;
    auto scan = tree.iter();
    // An empty item ends the scan, while an item holding an error stops the count.
    while (auto item = scan->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        ++n;
    }
    return n;
}

}  // namespace

// The caller must hold counts_mutex_.
DbResult<void> Storage::load_counts_locked() const {
    if (counts_) return {};
    auto nodes = TRY(get_meta_u64(catalog(), kNodeCountMeta));
    auto edges = TRY(get_meta_u64(catalog(), kEdgeCountMeta));
    // Both counts are needed; if one is absent, both trees are scanned in full.
    if (nodes && edges) {
        counts_ = RecordCounts{*nodes, *edges};
        counts_stored_ = true;
        return {};
    }
    RecordCounts counted{TRY(count_keys(entities())), TRY(count_keys(this->edges()))};
    VLOG_INFO("vetchdb::storage", "Counted {} nodes and {} edges (no stored counts)", counted.nodes, counted.edges);
    counts_ = counted;
    counts_stored_ = false;
    return {};
}

DbResult<Storage::RecordCounts> Storage::record_counts() const {
    std::lock_guard lock(counts_mutex_);
    TRY(load_counts_locked());
    return *counts_;
}

DbResult<std::optional<std::uint64_t>> Storage::get_meta_u64(KvTree& tree, std::string_view name) {
    auto value = TRY(tree.get(meta_key(name)));
    // An absent value stays distinct from a stored 0.
    if (!value) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{read_be_prefix_u64(*value)};
}

DbResult<void> raise_next_timestamp(KvTree& catalog, std::uint64_t t) {
    return catalog.update(meta_key("next_timestamp"), keep_max_u64(t));
}

void raise_next_timestamp_after_commit(KvTree& catalog, std::uint64_t t) {
    // The write is already committed, so a failure here is logged and not returned.
    if (auto raised = raise_next_timestamp(catalog, t); !raised)
        VLOG_WARN("vetchdb::storage", "A committed write could not raise the stored clock: {}", raised.error().to_string());
}

// A key of any other form gives the default result. With a valid UUID, "node:<uuid>" is a Record
// and "node:<uuid>:v12" is Version 12.
LegacyNodeKey parse_legacy_node_key(ByteView key) {
    using Kind = LegacyNodeKey::Kind;
    constexpr std::string_view kPrefix = "node:";
    std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    if (key.size() < kPrefix.size() || !text.starts_with(kPrefix)) return {};
    // Only the parts compared below need to be valid UTF-8; a UUID or a suffix with any other
    // byte fails its own parse, so a full validity check adds nothing here.
    std::string_view rest = text.substr(kPrefix.size());
    auto colon = rest.find(':');
    auto id = Uuid::parse(rest.substr(0, colon));
    if (!id) return {};
    if (colon == std::string_view::npos) return {Kind::Record, *id, 0};
    std::string_view suffix = rest.substr(colon + 1);
    if (suffix == "versions") return {Kind::Versions, *id, 0};
    if (suffix == "current") return {Kind::Current, *id, 0};
    // Needs at least one digit, so a lone "v" is refused.
    if (suffix.size() >= 2 && suffix[0] == 'v') {
        std::string_view digits = suffix.substr(1);
        for (char c : digits)
            if (c < '0' || c > '9') return {};
        std::uint64_t version = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
        // A number too large for 64 bits is refused, not wrapped.
        if (ec != std::errc{} || end != digits.data() + digits.size()) return {};
        return {Kind::Version, *id, version};
    }
    return {};
}

}  // namespace vetchdb::storage
