// FullTextIndex: the full-text implementation of GraphIndex. One wendex index holds one document
// per indexed node: the node id as one raw term (the only stored value) and the property's text
// analyzed by the index's FullTextAnalyzer. Every change deletes the node's document by its id
// term and adds the new one if any; a node the graph knows to be new (stage_insert_new) has no
// document to delete, so its commit looks its id up in no segment. A search parses the user's
// text over the content field (words joined by OR unless the text says otherwise) and returns
// at most kSearchLimit node ids, best BM25 first.
//
// Commits: the staged forms keep their changes in the index's own list; `finish_staged` hands
// them to the index's committer thread and returns, so the graph's write does not wait for the
// engine's commit (its indexing threads' segments, "meta.json", the reader's reload). The
// committer applies every change handed over since its last round to the writer and commits
// once, so writes handed over meanwhile share a commit. Every read (lookup, lookup_scored,
// lookup_best, len) first waits until the changes handed over before it began are committed and
// the reader reloaded: a search sees every finished change. `insert`, `remove` and `clear` hand
// over and wait. A failed round leaves its changes queued on the writer for the next commit and
// its error to the next finish (or insert, remove, clear) to return. The bulk fill
// (refill_begin .. finish_staged) feeds the writer on the caller's thread while the committer
// is idle, so the engine indexes while the fill reads the nodes, and commits there.
//
// On disk the index lives in its own directory (next to its "analyzer.json"); a graph in memory
// gets an index in memory that vanishes with it. On disk a commit's files are written behind
// (wendex::WriteBehindDirectory): held in memory and written to the folder in the background,
// never synced, since every open refills the index from the stored nodes. The directory's
// writer lock allows one open FullTextIndex per directory, across threads and processes.
//
// Thread safety: as GraphIndex says: changes need exclusive access (the registry's write lock),
// lookups and len may run side by side; each search keeps the searcher it took. The writer is
// touched by the committer only, or by the bulk fill while the committer has nothing to do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // with nothing changed), then commits and waits for the commit.
    DbResult<void> insert(PropertyValue value, const Uuid& node) override;
    // Deletes the node's document whatever `value` is, then commits and waits for the commit.
    DbResult<void> remove(const PropertyValue& value, const Uuid& node) override;
    // The same changes kept in the index's list without a commit: invisible to searches until
    // `finish_staged`. Each deletes the node's older documents only (its stamp precedes any
    // later addition), so a run of them leaves what the same calls one by one would.
    DbResult<void> stage_insert(PropertyValue value, const Uuid& node) override;
    DbResult<void> stage_remove(const PropertyValue& value, const Uuid& node) override;
    // A node new to the index: its document is added without a delete of its id term, so the
    // commit looks the id up in no segment.
    DbResult<void> stage_insert_new(PropertyValue value, const Uuid& node) override;
    // Hands the changes staged since the last finish to the committer without waiting for their
    // commit (after a refill_begin: commits the fill and reloads on this thread). Returns the
    // error of a committer's round not yet reported, else this call's own.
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
    // Segments this index's commits have looked a queued delete up in since it was opened (once
    // the changes finished before the call are committed).
    std::uint64_t delete_lookups() const;
    const FullTextAnalyzer* analyzer() const override { return &analyzer_; }

    // The bulk fill waits for the committer's rounds, empties the index and queues every
    // document on the writer; `finish_staged` commits once.
    DbResult<void> refill_begin() override;
    DbResult<void> refill_add(PropertyValue value, const Uuid& node) override;

private:
    // Changes handed over and not yet taken by the committer at which a finish waits for it to
    // take them (a write of more hands over its own at once).
    static constexpr std::size_t kMaxBacklog = 100'000;

    // One change as staged: the node's older documents deleted (Replace, Remove), a document of
    // (text, node) added (Replace, AddNew), or every document deleted (DeleteAll).
    struct Change {
        enum class Kind : std::uint8_t { Replace, AddNew, Remove, DeleteAll };
        Kind kind;
        Uuid node;
        std::string text;
    };

    FullTextIndex(FullTextAnalyzer analyzer, wendex::WendexIndex index, std::shared_ptr<wendex::IndexReader> reader,
                  std::unique_ptr<wendex::IndexWriter> writer);

    // The writer's commit, then a reload of the reader. Errors: "Failed to commit: {}",
    // "Failed to reload reader: {}".
    DbResult<void> commit();
    // Keeps `change` for the next finish, or queues it on the writer at once during a fill.
    DbResult<void> stage(Change change);
    // Queues `change` on the writer. Errors: "Failed to delete document: {}", "Failed to add
    // document: {}", "Failed to commit: {}" (the delete of everything).
    DbResult<void> apply(const Change& change);
    // Applies every change of a round to the writer, commits and reloads; the first error.
    DbResult<void> commit_round(const std::vector<Change>& changes);
    // The committer thread's loop: rounds until the index is dropped with nothing handed over.
    void run_committer();
    // Ends a fill (committing it here), hands the staged changes over and, with `wait`, waits
    // for their commit; then the fill's error, else the oldest round error not yet reported.
    DbResult<void> hand_over(bool wait);
    // Under `lock` (of mutex_): hands the staged changes over, if any, and with `wait` waits
    // until every change handed over is committed.
    void pass_staged(std::unique_lock<std::mutex>& lock, bool wait);
    // Waits until the changes handed over before the call are committed and the reader reloaded.
    void wait_committed() const;
    // The best `limit` hits (at most kSearchLimit) with their node ids; `skipped` tells whether a
    // hit without a readable node id was passed over.
    DbResult<ScoredList> search(const IndexQuery& query, std::size_t limit, bool* skipped) const;

    FullTextAnalyzer analyzer_;
    wendex::WendexIndex index_;
    wendex::Field node_id_field_;
    wendex::Field content_field_;
    wendex::query_parser::QueryParser parser_;
    std::shared_ptr<wendex::IndexReader> reader_;

    // The changes staged since the last finish (guarded like the writer's callers: exclusive
    // access).
    std::vector<Change> staged_;
    // A fill runs: changes go to the writer on the caller's thread and the finish commits them
    // there (the committer is idle meanwhile); `fill_queued_`: the fill queued something.
    bool filling_ = false;
    bool fill_queued_ = false;

    // Between the callers and the committer: the changes handed over and not yet taken, the
    // count of finishes that handed changes over (`handed_`) and of those committed (`done_`,
    // with the reader reloaded), the oldest round error not yet reported, and the drop.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Change> handed_changes_;
    std::uint64_t handed_ = 0;
    std::uint64_t done_ = 0;
    std::optional<DbError> round_error_;
    bool stopping_ = false;

    // Declared after the reader and the index: destroyed before them, so its threads end first.
    // The committer is joined in the destructor's body, before any member goes.
    std::unique_ptr<wendex::IndexWriter> writer_;
    std::thread committer_;
};

namespace index {

// The opener that the registry uses for full-text indexes: FullTextIndex::open_or_create.
FullTextOpener fulltext_opener();

}  // namespace index
}  // namespace vetchdb
