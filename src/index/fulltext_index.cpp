// The full-text index over wendex: set-up (schema, directory, analyzer registration, reader and
// writer) and the GraphIndex operations, staged or committed one by one.
#include "index/fulltext_index.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/durable_dirs.hpp"
#include "base/log.hpp"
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

FullTextIndex::~FullTextIndex() = default;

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

    return std::unique_ptr<FullTextIndex>(
        new FullTextIndex(analyzer, std::move(index), std::move(*reader), std::move(*writer)));
}

DbResult<void> FullTextIndex::commit() {
    // Whatever the outcome, the queued changes now belong to this commit or, when it failed, to
    // the writer's next one.
    staged_ = false;
    if (auto committed = writer_->commit(); !committed) return base::fail(wrapped("Failed to commit", committed.error()));
    // The writer's metas as it saved them: no read of meta.json, no lock of the folder.
    const std::shared_ptr<const wendex::IndexMeta> metas = writer_->segment_updater()->active_meta();
    if (auto reloaded = reader_->reload_from(*metas); !reloaded)
        return base::fail(wrapped("Failed to reload reader", reloaded.error()));
    return {};
}

DbResult<void> FullTextIndex::add_document(std::string_view text, const Uuid& node) {
    const std::string id = node.to_string();
    wendex::Document doc;
    doc.add_entry(node_id_field_, wendex::ValueView::str(id));
    doc.add_entry(content_field_, wendex::ValueView::str(text));
    staged_ = true;
    if (auto added = writer_->add_document(std::move(doc)); !added)
        return base::fail(wrapped("Failed to add document", added.error()));
    return {};
}

DbResult<void> FullTextIndex::delete_node(const Uuid& node) {
    staged_ = true;
    if (auto deleted = writer_->delete_term(wendex::Term::from_field_text(node_id_field_, node.to_string())); !deleted)
        return base::fail(wrapped("Failed to delete document", deleted.error()));
    return {};
}

DbResult<void> FullTextIndex::stage_insert(PropertyValue value, const Uuid& node) {
    if (value.tag() != ValueTag::String) return base::fail(index_error("Full-text index only supports string values"));
    // The delete takes an earlier stamp than the addition: it removes the older documents only.
    TRY(delete_node(node));
    return add_document(value.as_string(), node);
}

DbResult<void> FullTextIndex::stage_insert_new(PropertyValue value, const Uuid& node) {
    // The same document as refill_add: nothing to delete.
    return refill_add(std::move(value), node);
}

DbResult<void> FullTextIndex::stage_remove(const PropertyValue&, const Uuid& node) { return delete_node(node); }

DbResult<void> FullTextIndex::finish_staged() {
    if (!staged_) return {};
    return commit();
}

DbResult<void> FullTextIndex::insert(PropertyValue value, const Uuid& node) {
    TRY(stage_insert(std::move(value), node));
    return commit();
}

DbResult<void> FullTextIndex::remove(const PropertyValue& value, const Uuid& node) {
    TRY(stage_remove(value, node));
    return commit();
}

DbResult<void> FullTextIndex::clear() {
    TRY(refill_begin());
    return commit();
}

DbResult<void> FullTextIndex::refill_begin() {
    staged_ = true;
    if (auto cleared = writer_->delete_all(); !cleared) return base::fail(wrapped("Failed to commit", cleared.error()));
    return {};
}

DbResult<void> FullTextIndex::refill_add(PropertyValue value, const Uuid& node) {
    if (value.tag() != ValueTag::String) return base::fail(index_error("Full-text index only supports string values"));
    return add_document(value.as_string(), node);
}

std::uint64_t FullTextIndex::len() const { return reader_->searcher()->num_docs(); }

std::uint64_t FullTextIndex::delete_lookups() const { return writer_->segment_updater()->delete_lookups(); }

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
