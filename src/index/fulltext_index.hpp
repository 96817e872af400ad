// FullTextIndex: the full-text implementation of GraphIndex. One wendex index holds one document
// per indexed node: the node id as one raw term (the only stored value) and the property's text
// analyzed by the index's FullTextAnalyzer. Every change deletes the node's document by its id
// term and adds the new one if any; a node the graph knows to be new (stage_insert_new) has no
// document to delete, so its commit looks its id up in no segment. `insert` and `remove` commit
// and reload the reader at once; the staged forms queue the change on the writer and
// `finish_staged` commits all of them together, so a graph write of many nodes costs one commit
// (the writer's commit waits for its indexing threads' segments and rewrites "meta.json").
// Either way a search sees every finished change. A search parses the user's text over the
// content field (words joined by OR unless the text says otherwise) and returns at most
// kSearchLimit node ids, best BM25 first.
//
// On disk the index lives in its own directory (next to its "analyzer.json"); a graph in memory
// gets an index in memory that vanishes with it. On disk a commit's files are written behind
// (wendex::WriteBehindDirectory): held in memory and written to the folder in the background,
// never synced, since every open refills the index from the stored nodes. The directory's
// writer lock allows one open FullTextIndex per directory, across threads and processes.
//
// Thread safety: as GraphIndex says: changes need exclusive access (the registry's write lock),
// lookups and len may run side by side; each search keeps the searcher it took.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "index/fulltext_analyzer.hpp"
#include "index/graph_index.hpp"
#include "index/index_manager.hpp"
#include "wendex/index.hpp"
#include "wendex/query.hpp"
#include "wendex/searcher.hpp"
#include "wendex/writer.hpp"

namespace vetchdb {

class FullTextIndex final : public GraphIndex {
public:
    static constexpr std::size_t kSearchLimit = 1000;
    static constexpr const char* kNodeIdField = "node_id";
    static constexpr const char* kContentField = "content";

    // Opens the index in `dir` (created when missing, with its parents), or creates a new one
    // there; without `dir` a new index in memory. An existing index must have been made with the
    // same analyzer (its stored schema names the tokenizer). Errors (Index): "Failed to create
    // index directory: {}", "Failed to open index directory: {}", "Failed to open or create
    // index: {}. If the analyzer changed, ...", the analyzer's own messages, "Failed to create
    // reader: {}", "Failed to create writer: {}" (another open FullTextIndex holds the lock).
    static DbResult<std::unique_ptr<FullTextIndex>> open_or_create(const std::optional<std::filesystem::path>& dir,
                                                                   const FullTextAnalyzer& analyzer);

    FullTextIndex(const FullTextIndex&) = delete;
    FullTextIndex& operator=(const FullTextIndex&) = delete;
    ~FullTextIndex() override;

    // Replaces the node's document by one holding `value` (a String; anything else is refused
    // with nothing changed), then commits.
    DbResult<void> insert(PropertyValue value, const Uuid& node) override;
    // Deletes the node's document whatever `value` is, then commits.
    DbResult<void> remove(const PropertyValue& value, const Uuid& node) override;
    // The same changes queued on the writer without a commit: invisible to searches until
    // `finish_staged`. Each deletes the node's older documents only (its stamp precedes any
    // later addition), so a run of them leaves what the same calls one by one would.
    DbResult<void> stage_insert(PropertyValue value, const Uuid& node) override;
    DbResult<void> stage_remove(const PropertyValue& value, const Uuid& node) override;
    // A node new to the index: its document is added without a delete of its id term, so the
    // commit looks the id up in no segment.
    DbResult<void> stage_insert_new(PropertyValue value, const Uuid& node) override;
    // Commits and reloads when anything was queued since the last commit; else nothing.
    DbResult<void> finish_staged() override;
    DbResult<IdList> lookup(const IndexQuery& query) const override;
    // For IndexQuery::FullText only: (node, BM25 score) best first, ties by segment and document
    // order; a blank text matches nothing.
    DbResult<ScoredList> lookup_scored(const IndexQuery& query) const override;
    // Collects only the best `limit` documents (and reads only their stored node ids): the
    // collector's order is total (score, then segment and document), so its best `limit` are the
    // first `limit` of the best kSearchLimit.
    DbResult<ScoredList> lookup_best(const IndexQuery& query, std::size_t limit) const override;
    DbResult<void> clear() override;
    // Live documents of the current searcher.
    std::uint64_t len() const override;
    // Segments this index's commits have looked a queued delete up in since it was opened.
    std::uint64_t delete_lookups() const;
    const FullTextAnalyzer* analyzer() const override { return &analyzer_; }

    // The bulk fill empties the index and queues every document; `finish_staged` commits once.
    DbResult<void> refill_begin() override;
    DbResult<void> refill_add(PropertyValue value, const Uuid& node) override;

private:
    FullTextIndex(FullTextAnalyzer analyzer, wendex::WendexIndex index, std::shared_ptr<wendex::IndexReader> reader,
                  std::unique_ptr<wendex::IndexWriter> writer);

    // The writer's commit, then a reload of the reader. Errors: "Failed to commit: {}",
    // "Failed to reload reader: {}".
    DbResult<void> commit();
    DbResult<void> add_document(std::string_view text, const Uuid& node);
    DbResult<void> delete_node(const Uuid& node);
    // The best `limit` hits (at most kSearchLimit) with their node ids; `skipped` tells whether a
    // hit without a readable node id was passed over.
    DbResult<ScoredList> search(const IndexQuery& query, std::size_t limit, bool* skipped) const;

    FullTextAnalyzer analyzer_;
    wendex::WendexIndex index_;
    wendex::Field node_id_field_;
    wendex::Field content_field_;
    wendex::query_parser::QueryParser parser_;
    std::shared_ptr<wendex::IndexReader> reader_;
    // Something was queued on the writer since its last commit (guarded like the writer).
    bool staged_ = false;
    // Declared last: destroyed first, so its threads end before the reader and the index go.
    std::unique_ptr<wendex::IndexWriter> writer_;
};

namespace index {

// The opener that the registry uses for full-text indexes: FullTextIndex::open_or_create.
FullTextOpener fulltext_opener();

}  // namespace index
}  // namespace vetchdb
