// The full-text index over wendex: set-up (schema, directory, analyzer registration, reader and
// writer) and the GraphIndex operations, staged or committed one by one.
#include "index/fulltext_index.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/durable_dirs.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "wendex/query/boolean_query/parsed_query.hpp"
#include "wendex/tokenizer/language_analyzer.hpp"

namespace vetchdb {
namespace fs = std::filesystem;

namespace {

DbError index_error(std::string text) { return DbError::index(std::move(text)); }

template <class E>
DbError wrapped(const char* what, const E& error) {
    return index_error(fmt::format("{}: {}", what, error.to_string()));
}

// node_id: one raw term, stored, documents only. content: the analyzer's tokens with
// frequencies and positions (phrases), not stored.
wendex::Schema fulltext_schema(const FullTextAnalyzer& analyzer) {
    wendex::SchemaBuilder builder;
    wendex::TextFieldIndexing id;
    id.record = wendex::RecordOption::Basic;
    id.fieldnorms = true;
    id.tokenizer = wendex::TokenizerName::raw();
    builder.add_text_field(FullTextIndex::kNodeIdField, wendex::TextOptions{id, true, {}, false});
    wendex::TextFieldIndexing content;
    content.record = wendex::RecordOption::WithFreqsAndPositions;
    content.fieldnorms = true;
    content.tokenizer = wendex::TokenizerName(analyzer.tokenizer_name());
    builder.add_text_field(FullTextIndex::kContentField, wendex::TextOptions{content, false, {}, false});
    return std::move(builder).build();
}

wendex::IndexSettings fulltext_settings() {
    wendex::IndexSettings settings;
    settings.docstore_compression = wendex::Compressor::Lz4;
    settings.docstore_compress_dedicated_thread = true;
    settings.docstore_blocksize = 16384;
    return settings;
}

// The engine directory of `dir`, its writes not synced: created when missing (mode 0777 less the
// umask, its entry synced) under an index directory that must exist; a symbolic link in its place is refused, so
// the index never writes or deletes outside the database's index directory.
DbResult<std::unique_ptr<wendex::Directory>> disk_directory(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dir, ec)))
        return base::fail(index_error(fmt::format("Failed to open index directory: {} is a symbolic link", dir.string())));
    if (int err = base::create_directory_durably(dir); err != 0)
        return base::fail(index_error(
            fmt::format("Failed to create index directory: {}", IoError::from_errno(err).to_string())));
    // Unsynced and written behind: every open refills the index from the stored nodes and
    // rebuilds a directory it cannot open, so the database's own log is what makes a change
    // durable. A commit forcing its segment, meta.json and .managed.json to the disk would only
    // repeat that, at the cost of a dozen fsyncs per node, and even creating those files costs
    // more than indexing one node: a commit's files stay in memory and reach the folder in the
    // background, in an order that leaves it consistent whenever the process is killed; a
    // machine crash may leave a file the open then rebuilds.
    auto opened = wendex::MmapDirectory::open(dir.string(), wendex::MmapDirectory::Durability::Unsynced);
    if (!opened) return base::fail(wrapped("Failed to open index directory", opened.error()));
    // The folder's names, listed once: a new segment's files then need no look at the folder
    // each (a folder that cannot be listed leaves every new name to be looked up).
    auto names = opened->entry_names();
    std::optional<std::vector<std::string>> folder_names;
    if (names) folder_names = std::move(*names);
    return std::unique_ptr<wendex::Directory>(wendex::WriteBehindDirectory::wrap(
        std::make_unique<wendex::MmapDirectory>(std::move(*opened)), std::move(folder_names)));
}

bool is_query_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

FullTextIndex::FullTextIndex(FullTextAnalyzer analyzer, wendex::WendexIndex index,
                             std::shared_ptr<wendex::IndexReader> reader, std::unique_ptr<wendex::IndexWriter> writer)
    : analyzer_(std::move(analyzer)),
      index_(std::move(index)),
      // open_or_create checked the index's schema against the two-field one.
      node_id_field_(*index_.schema().field_by_name(kNodeIdField)),
      content_field_(*index_.schema().field_by_name(kContentField)),
      parser_(index_.schema(), {content_field_}, index_.tokenizers()),
      reader_(std::move(reader)),
      writer_(std::move(writer)) {}

FullTextIndex::~FullTextIndex() {
    // The committer commits what was handed over, then ends; changes staged and never finished
    // go with the writer, as uncommitted changes do.
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (committer_.joinable()) committer_.join();
}

DbResult<std::unique_ptr<FullTextIndex>> FullTextIndex::open_or_create(const std::optional<fs::path>& dir,
                                                                       const FullTextAnalyzer& analyzer) {
    wendex::Schema schema = fulltext_schema(analyzer);
    std::unique_ptr<wendex::Directory> directory;
    if (dir) directory = TRY(disk_directory(*dir));
    else directory = std::make_unique<wendex::RamDirectory>();
    auto opened = wendex::WendexIndex::open_or_create(std::move(directory), std::move(schema), fulltext_settings());
    if (!opened)
        return base::fail(index_error(fmt::format(
            "Failed to open or create index: {}. If the analyzer changed, drop the index and create it again: the "
            "tokens on disk were produced by the previous analyzer",
            opened.error().to_string())));
    wendex::WendexIndex index = std::move(*opened);

    // Registration lives in the index's tokenizer manager only, so it is redone at every open.
    const std::string tokenizer = analyzer.tokenizer_name();
    if (tokenizer != "default") {
        auto chain = wendex::tokenizer::build_language_analyzer(
            {analyzer.language, analyzer.stemming, analyzer.stopwords, analyzer.ascii_folding});
        if (!chain) return base::fail(index_error(chain.error().message));
        wendex::tokenizer::TokenizerManager shared = index.tokenizers();  // copies share one registry
        shared.register_analyzer(tokenizer, std::move(*chain));
    }

    auto reader = wendex::IndexReader::create(index, wendex::Executor::single_thread(), /*watch=*/dir.has_value());
    if (!reader) return base::fail(wrapped("Failed to create reader", reader.error()));

    wendex::IndexWriterOptions options;
    options.num_threads = 0;  // the online processors, at most three
    options.memory_budget = wendex::kDefaultWriterBudget;
    options.merge_policy = std::make_shared<wendex::GeometricMergePolicy>();
    auto writer = wendex::IndexWriter::create(index, options);
    if (!writer) return base::fail(wrapped("Failed to create writer", writer.error()));

    auto made = std::unique_ptr<FullTextIndex>(
        new FullTextIndex(analyzer, std::move(index), std::move(*reader), std::move(*writer)));
    try {
        made->committer_ = base::start_thread([raw = made.get()] { raw->run_committer(); });
    } catch (const std::system_error& e) {
        return base::fail(index_error(fmt::format("Failed to create writer: no thread for its commits: {}", e.what())));
    }
    return made;
}

DbResult<void> FullTextIndex::commit() {
    if (auto committed = writer_->commit(); !committed) return base::fail(wrapped("Failed to commit", committed.error()));
    // The writer's metas as it saved them: no read of meta.json, no lock of the folder.
    const std::shared_ptr<const wendex::IndexMeta> metas = writer_->segment_updater()->active_meta();
    if (auto reloaded = reader_->reload_from(*metas); !reloaded)
        return base::fail(wrapped("Failed to reload reader", reloaded.error()));
    return {};
}

DbResult<void> FullTextIndex::apply(const Change& change) {
    using Kind = Change::Kind;
    if (change.kind == Kind::DeleteAll) {
        if (auto cleared = writer_->delete_all(); !cleared) return base::fail(wrapped("Failed to commit", cleared.error()));
        return {};
    }
    const std::string id = change.node.to_string();
    // The delete takes an earlier stamp than the addition: it removes the older documents only.
    if (change.kind != Kind::AddNew)
        if (auto deleted = writer_->delete_term(wendex::Term::from_field_text(node_id_field_, id)); !deleted)
            return base::fail(wrapped("Failed to delete document", deleted.error()));
    if (change.kind == Kind::Remove) return {};
    wendex::Document doc;
    doc.add_entry(node_id_field_, wendex::ValueView::str(id));
    doc.add_entry(content_field_, wendex::ValueView::str(change.text));
    if (auto added = writer_->add_document(std::move(doc)); !added)
        return base::fail(wrapped("Failed to add document", added.error()));
    return {};
}

DbResult<void> FullTextIndex::commit_round(const std::vector<Change>& changes) {
    // Every change goes to the writer even after one failed (as staged changes went one by one),
    // and the commit runs whatever they did: what the writer took is committed now or, when the
    // commit fails, by the next one.
    std::optional<DbError> first;
    for (const Change& change : changes)
        if (auto applied = apply(change); !applied && !first) first = std::move(applied.error());
    auto committed = commit();
    if (first) return base::fail(std::move(*first));
    return committed;
}

void FullTextIndex::run_committer() {
    base::set_current_thread_name("vetch-fulltext");
    std::vector<Change> round;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return done_ != handed_ || stopping_; });
        if (done_ == handed_) return;  // dropped with nothing left to commit
        round.swap(handed_changes_);
        const std::uint64_t upto = handed_;
        lock.unlock();
        if (round.size() >= kMaxBacklog) changed_.notify_all();  // a finish may wait for the backlog's taking
        std::optional<DbError> failed;
        try {
            if (auto committed = commit_round(round); !committed) failed = std::move(committed.error());
        } catch (const std::exception& e) {  // no memory for a document or a segment
            failed = index_error(fmt::format("Failed to commit: {}", e.what()));
        }
        round.clear();
        lock.lock();
        done_ = upto;
        if (failed && !round_error_) round_error_ = std::move(failed);
        changed_.notify_all();
    }
}

DbResult<void> FullTextIndex::stage(Change change) {
    if (!filling_) {
        staged_.push_back(std::move(change));
        return {};
    }
    fill_queued_ = true;
    return apply(change);
}

void FullTextIndex::pass_staged(std::unique_lock<std::mutex>& lock, bool wait) {
    if (!staged_.empty()) {
        // Writes that outrun the committer wait for it to take the backlog, so the changes held
        // here stay bounded.
        changed_.wait(lock, [&] { return handed_changes_.size() < kMaxBacklog; });
        if (handed_changes_.empty()) handed_changes_.swap(staged_);
        else
            handed_changes_.insert(handed_changes_.end(), std::make_move_iterator(staged_.begin()),
                                   std::make_move_iterator(staged_.end()));
        staged_.clear();
        ++handed_;
        changed_.notify_all();
    }
    if (!wait) return;
    const std::uint64_t ticket = handed_;
    changed_.wait(lock, [&] { return done_ >= ticket; });
}

DbResult<void> FullTextIndex::hand_over(bool wait) {
    std::optional<DbError> failed;
    if (filling_) {
        filling_ = false;
        if (std::exchange(fill_queued_, false))
            if (auto committed = commit(); !committed) failed = std::move(committed.error());
    }
    std::unique_lock lock(mutex_);
    pass_staged(lock, wait);
    if (!failed && round_error_) failed = std::exchange(round_error_, std::nullopt);
    if (failed) return base::fail(std::move(*failed));
    return {};
}

void FullTextIndex::wait_committed() const {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = handed_;
    changed_.wait(lock, [&] { return done_ >= ticket; });
}

DbResult<void> FullTextIndex::stage_insert(PropertyValue value, const Uuid& node) {
    if (value.tag() != ValueTag::String) return base::fail(index_error("Full-text index only supports string values"));
    return stage({Change::Kind::Replace, node, std::move(value.as_string())});
}

DbResult<void> FullTextIndex::stage_insert_new(PropertyValue value, const Uuid& node) {
    // The same document as refill_add: nothing to delete.
    return refill_add(std::move(value), node);
}

DbResult<void> FullTextIndex::stage_remove(const PropertyValue&, const Uuid& node) {
    return stage({Change::Kind::Remove, node, {}});
}

DbResult<void> FullTextIndex::finish_staged() { return hand_over(false); }

DbResult<void> FullTextIndex::insert(PropertyValue value, const Uuid& node) {
    TRY(stage_insert(std::move(value), node));
    return hand_over(true);
}

DbResult<void> FullTextIndex::remove(const PropertyValue& value, const Uuid& node) {
    TRY(stage_remove(value, node));
    return hand_over(true);
}

DbResult<void> FullTextIndex::clear() {
    TRY(refill_begin());
    return hand_over(true);
}

DbResult<void> FullTextIndex::refill_begin() {
    // The writer is the committer's until it has committed every change handed over.
    {
        std::unique_lock lock(mutex_);
        pass_staged(lock, true);
    }
    filling_ = true;
    return stage({Change::Kind::DeleteAll, {}, {}});
}

DbResult<void> FullTextIndex::refill_add(PropertyValue value, const Uuid& node) {
    if (value.tag() != ValueTag::String) return base::fail(index_error("Full-text index only supports string values"));
    return stage({Change::Kind::AddNew, node, std::move(value.as_string())});
}

std::uint64_t FullTextIndex::len() const {
    wait_committed();
    return reader_->searcher()->num_docs();
}

std::uint64_t FullTextIndex::delete_lookups() const {
    wait_committed();
    return writer_->segment_updater()->delete_lookups();
}

DbResult<IdList> FullTextIndex::lookup(const IndexQuery& query) const {
    ScoredList scored = TRY(lookup_scored(query));
    IdList ids;
    ids.reserve(scored.size());
    for (const ScoredId& hit : scored) ids.push_back(hit.id);
    return ids;
}

DbResult<ScoredList> FullTextIndex::lookup_scored(const IndexQuery& query) const {
    bool skipped = false;
    return search(query, kSearchLimit, &skipped);
}

DbResult<ScoredList> FullTextIndex::lookup_best(const IndexQuery& query, std::size_t limit) const {
    limit = std::min(limit, kSearchLimit);
    bool skipped = false;
    ScoredList best = TRY(search(query, limit, &skipped));
    // A hit without a node id leaves a gap that the longer list fills with the next hit.
    if (skipped && limit < kSearchLimit) {
        best = TRY(search(query, kSearchLimit, &skipped));
        if (best.size() > limit) best.resize(limit);
    }
    return best;
}

DbResult<ScoredList> FullTextIndex::search(const IndexQuery& query, std::size_t limit, bool* skipped) const {
    const auto* text = query.get_if<IndexQuery::FullText>();
    if (!text) return base::fail(index_error("Full-text index only supports full-text queries"));
    wait_committed();
    // One searcher for the whole search: a reload meanwhile does not change what it sees.
    const std::shared_ptr<const wendex::Searcher> searcher = reader_->searcher();
    std::string_view rest = text->text;
    while (!rest.empty() && is_query_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return ScoredList{};

    auto spec = parser_.parse(rest);
    if (!spec) return base::fail(wrapped("Failed to parse query", spec.error()));
    auto built = wendex::query_from_spec(*spec);
    if (!built) return base::fail(wrapped("Search failed", built.error()));
    if (limit == 0) return ScoredList{};
    auto top = searcher->top_docs(**built, limit);
    if (!top) return base::fail(wrapped("Search failed", top.error()));

    ScoredList out;
    out.reserve(top->size());
    for (const auto& hit : *top) {
        auto doc = searcher->doc(hit.key);
        if (!doc) return base::fail(wrapped("Failed to retrieve document", doc.error()));
        bool found = false;
        for (const auto& [field, value] : doc->entries()) {
            if (field != node_id_field_) continue;
            auto id = base::Uuid::parse(value.as_str());
            if (!id) continue;
            out.push_back({*id, hit.score});
            found = true;
            break;
        }
        if (!found) *skipped = true;
    }
    return out;
}

namespace index {

FullTextOpener fulltext_opener() {
    return [](const std::optional<fs::path>& dir, const FullTextAnalyzer& analyzer) -> DbResult<std::unique_ptr<GraphIndex>> {
        return std::unique_ptr<GraphIndex>(TRY(FullTextIndex::open_or_create(dir, analyzer)));
    };
}

}  // namespace index
}  // namespace vetchdb
