// The index writer beside Xapian and SQLite FTS5, in one run on the same corpus
// (bench/wendex_index/corpus.hpp), every commit synced:
//   bulk     every document through the writer (its worker threads, 50,000,000-byte budget,
//            positions on, id stored) and one commit (meta.json synced), beside Xapian's
//            WritableDatabase (TermGenerator, no stemmer, positions on) and its commit, and FTS5
//            (tokenize='ascii', positions kept, WAL, synchronous=FULL) in one transaction:
//            docs/s, MB/s of input text, bytes on disk, peak RSS growth;
//   queries  on the bulk-built index (for wendex once the merges the commit started have ended;
//            the number of its segments is printed on stderr): single terms, OR of 2, 3 and 5 terms, AND of 2 terms and
//            2-word phrases (cut from the documents) by document-frequency bucket (rare: 10-100
//            documents, mid: 1,000-5,000, common: the 20 most frequent words; a phrase by its
//            rarest word: below 100, up to 5,000, above), top k = 10 and 1000 by BM25 (Xapian:
//            BM25Weight(1.2, 0, 1, 0.75, 0); FTS5: ORDER BY rank): p50 latency; the match counts
//            of the AND and phrase queries are compared across the engines;
//   trickle  changes of one document each: delete by id + add + commit + reader reload, beside
//            Xapian's replace_document + commit + reopen and FTS5's delete + insert + commit (its
//            readers see a commit without a reload): changes/s and commit p50/p99.
// Each engine runs in a child process of its own, so that its peak RSS is its own. Rounds are
// repeated and the median is printed with the ratios wendex / peer.
//
// Usage: wendex-writer-bench [documents=1000000] [trickle=20000] [rounds=5] [engines=wendex,xapian,fts5]
//                            [queries per row=20]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <xapian.h>

#include "corpus.hpp"
#include "fts5_peer.hpp"
#include "wendex/document.hpp"
#include "wendex/query.hpp"
#include "wendex/query/boolean_query/boolean_query.hpp"
#include "wendex/query/phrase_query.hpp"
#include "wendex/index.hpp"
#include "wendex/schema.hpp"
#include "wendex/searcher.hpp"
#include "wendex/writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Adds up the lengths of all regular files below the folder, so logs and other side files an
// engine keeps there count towards its size on disk.
std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// Empties the folder as well as creating it, because each round reuses the same name and an
// interrupted run may have left an index behind.
fs::path fresh_folder(const char* name) {
    fs::path folder = fs::temp_directory_path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// The value is a high-water mark that never falls, so the difference of two readings is how far
// the peak rose in between, not what is in use now. Linux reports it in kilobytes, which the later
// division by 1024 relies on.
long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Sorts its own copy, so the caller's order is kept. The index is p times the size, rounded down:
// 20 values at 0.5 give index 10, the 11th smallest, and at 0.99 index 19, the largest. An empty
// list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// What one engine's run yields. It travels from the child process to the parent as a flat list of
// doubles, so a new field has to be added to both the writing and the reading half of in_child.
struct Figures {
    double bulk_seconds = 0;
    std::uint64_t disk_bytes = 0;
    long rss_growth_kb = 0;
    double trickle_seconds = 0;
    std::vector<double> commit_ms;
    std::vector<double> query_p50;  // microseconds, one per query row
    std::vector<double> counts;     // match counts of the counted rows' queries, in row order
};

// One row of the query table: queries of one kind and bucket at one k.
struct QueryRow {
    std::string kind;  // "term", "or2", "or3", "or5", "and2", "phrase2"
    std::string bucket;
    std::size_t k = 10;
    std::vector<std::vector<std::string>> queries;
    // The two k values share the same queries and a match count does not depend on k, so counting
    // at k = 10 alone avoids doing it twice.
    bool counted() const { return k == 10 && (kind == "and2" || kind == "phrase2"); }
    bool phrase() const { return kind == "phrase2"; }
    bool conjunction() const { return kind == "and2"; }
};

// Builds the query table once, from a fixed seed, before any engine starts. All engines and rounds
// therefore run the same queries in the same order, which the comparison by position in main
// depends on.
std::vector<QueryRow> query_rows(const std::vector<std::string>& corpus, std::size_t per_row) {
    std::map<std::string, std::size_t> df = wendex_bench::document_frequencies(corpus);
    auto buckets = wendex_bench::frequency_buckets(df);
    std::vector<std::vector<std::string>> doc_words;
    for (const auto& doc : corpus) doc_words.push_back(wendex_bench::words_of(doc));
    std::mt19937_64 rng(17);
    // Phrases cut from the documents, bucketed by their rarest word.
    std::map<std::string, std::vector<std::vector<std::string>>> phrases;
    // The attempts are capped because a small corpus may never fill all three buckets.
    for (int attempt = 0; attempt < 200'000; ++attempt) {
        // The size is tested first so that the lookups after it, which would insert a missing key,
        // run only once all three buckets exist.
        if (phrases.size() == 3 && phrases["rare"].size() == per_row && phrases["mid"].size() == per_row &&
            phrases["common"].size() == per_row) {
            break;
        }
        const auto& words = doc_words[rng() % doc_words.size()];
        if (words.size() < 2) continue;
        // The last start allowed is the second-to-last word, so at + 1 stays inside the document:
        // 5 words allow starts 0 to 3.
        const std::size_t at = rng() % (words.size() - 1);
        const std::size_t rarest = std::min(df[words[at]], df[words[at + 1]]);
        auto& list = phrases[rarest < 100 ? "rare" : rarest <= 5000 ? "mid" : "common"];
        if (list.size() < per_row) list.push_back({words[at], words[at + 1]});
    }
    std::vector<QueryRow> rows;
    for (const auto& [kind, terms] : std::vector<std::pair<std::string, std::size_t>>{
             {"term", 1}, {"or2", 2}, {"or3", 3}, {"or5", 5}, {"and2", 2}, {"phrase2", 2}}) {
        for (const char* bucket : {"rare", "mid", "common"}) {
            std::vector<std::vector<std::string>> queries;
            if (kind == "phrase2") {
                // This list may be shorter than per_row or even empty, depending on what the
                // cutting loop found.
                queries = phrases[bucket];
            } else if (!buckets[bucket].empty()) {
                for (std::size_t q = 0; q < per_row; ++q) {
                    std::vector<std::string> picked;
                    // Words are drawn with replacement, so a query of several terms may hold the
                    // same word twice.
                    for (std::size_t t = 0; t < terms; ++t) picked.push_back(buckets[bucket][rng() % buckets[bucket].size()]);
                    queries.push_back(std::move(picked));
                }
            }
            // A row is added even when it has no queries. The table thus has 6 kinds x 3 buckets x
            // 2 values of k = 36 rows, and a row's index means the same thing everywhere.
            for (std::size_t k : {std::size_t{10}, std::size_t{1000}}) rows.push_back({kind, bucket, k, queries});
        }
    }
    return rows;
}

// Times every query of every row (p50 per row) with `top` (words, k), after one untimed run of
// the same query (warm caches for every engine alike), and records `count` (words) for the
// counted rows.
template <class Top, class Count>
void time_queries(const std::vector<QueryRow>& rows, Figures& f, Top top, Count count) {
    for (const QueryRow& row : rows) {
        std::vector<double> times;
        for (const auto& words : row.queries) {
            top(row, words);
            const auto start = Clock::now();
            top(row, words);
            times.push_back(seconds_since(start) * 1e6);
            // The count runs after the time has been taken, so it does not enter the latency.
            if (row.counted()) f.counts.push_back(static_cast<double>(count(row, words)));
        }
        // Every row pushes a value, 0 for a row without queries, so query_p50[r] belongs to
        // rows[r].
        f.query_p50.push_back(percentile(times, 0.5));
    }
}

// The external id of a document in wendex and Xapian, used both when it is added and when it is
// later replaced. FTS5 uses the number itself.
std::string id_of(std::size_t i) { return "doc" + std::to_string(i); }

// Runs the three phases in a fixed order on one index: bulk load with one commit, queries, then
// the trickle of changes. The queries come before the trickle so that their counts refer to the
// unchanged corpus, as they do in the other engines. Any failure aborts, which the parent sees as
// a failed child.
Figures run_wendex(const std::vector<std::string>& corpus, std::size_t trickle, const std::vector<QueryRow>& rows) {
    const fs::path folder = fresh_folder("wendex-writer-bench");
    wendex::SchemaBuilder builder;
    wendex::TextFieldIndexing raw;
    // The raw tokenizer keeps the id as a single term, which the delete by id in the trickle has
    // to match as a whole.
    raw.tokenizer = wendex::TokenizerName::raw();
    const wendex::Field id = builder.add_text_field("id", wendex::TextOptions{raw, true, {}, false});
    wendex::TextFieldIndexing indexing;
    indexing.record = wendex::RecordOption::WithFreqsAndPositions;
    const wendex::Field body = builder.add_text_field("body", wendex::TextOptions{indexing, false, {}, false});
    auto directory = wendex::MmapDirectory::open(folder.string());
    if (!directory) std::abort();
    auto index = wendex::WendexIndex::open_or_create(std::make_unique<wendex::MmapDirectory>(std::move(*directory)),
                                                     std::move(builder).build(), wendex::IndexSettings{});
    if (!index) std::abort();
    const auto doc_of = [&](std::size_t i, const std::string& text) {
        wendex::Document doc;
        doc.add_entry(id, wendex::ValueView::str(id_of(i)));
        doc.add_entry(body, wendex::ValueView::str(text));
        return doc;
    };
    Figures f;
    // The corpus is already in memory at this point, so the growth measured from here leaves it
    // out.
    const long rss_before = peak_rss_kb();
    auto writer = wendex::IndexWriter::create(*index);
    if (!writer) std::abort();
    auto start = Clock::now();
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        if (!(*writer)->add_document(doc_of(i, corpus[i]))) std::abort();
    }
    if (auto c = (*writer)->commit(); !c) {
        std::fprintf(stderr, "wendex commit: %s\n", c.error().to_string().c_str());
        std::abort();
    }
    f.bulk_seconds = seconds_since(start);
    f.rss_growth_kb = peak_rss_kb() - rss_before;
    // Taken right after the commit, before the merges are waited for, so it shows the index as the
    // bulk load left it.
    f.disk_bytes = folder_bytes(folder);

    {
        // Queries on the merged state: the merges the commit started are let finish first (they
        // are not part of the bulk figures, and would compete with the timed queries).
        (*writer)->wait_merging_threads();
        // The searcher is opened only after the wait, so that the segments it works on are the
        // merged ones.
        auto searcher = wendex::Searcher::open(*index);
        if (!searcher) std::abort();
        std::fprintf(stderr, "wendex: %zu segment(s) after the bulk's merges\n", (*searcher)->segment_readers().size());
        // Turns the words of a row into the matching query type: a phrase, a plain term query for
        // one word, or a boolean query whose clauses are all required for AND and all optional for
        // OR.
        const auto query_of = [&](const QueryRow& row, const std::vector<std::string>& words) -> std::unique_ptr<wendex::SearchQuery> {
            std::vector<wendex::Term> terms;
            for (const auto& w : words) terms.push_back(wendex::Term::from_field_text(body, w));
            if (row.phrase()) return std::make_unique<wendex::PhraseQuery>(terms);
            if (terms.size() == 1) return std::make_unique<wendex::TermQuery>(terms[0], wendex::RecordOption::WithFreqs);
            std::vector<wendex::BooleanQuery::Clause> clauses;
            for (const auto& t : terms) {
                clauses.emplace_back(row.conjunction() ? wendex::Occurrence::Must : wendex::Occurrence::Should,
                                     std::make_unique<wendex::TermQuery>(t, wendex::RecordOption::WithFreqs));
            }
            return std::make_unique<wendex::BooleanQuery>(std::move(clauses));
        };
        time_queries(
            rows, f,
            [&](const QueryRow& row, const std::vector<std::string>& words) {
                if (!(*searcher)->top_docs(*query_of(row, words), row.k)) std::abort();
            },
            [&](const QueryRow& row, const std::vector<std::string>& words) {
                auto weight = query_of(row, words)->weight(wendex::ScoringMode::unscored((*searcher)->schema()));
                if (!weight) std::abort();
                std::uint64_t n = 0;
                // A document lives in one segment only, so the per-segment counts can simply be
                // added.
                for (const auto& segment : (*searcher)->segment_readers()) n += *(*weight)->count(*segment);
                return n;
            });
    }

    auto reader = wendex::IndexReader::create(*index);
    if (!reader) std::abort();
    start = Clock::now();
    for (std::size_t k = 0; k < trickle; ++k) {
        // Striding by the prime 7919 spreads the changes over the corpus: with 1,000,000 documents
        // the picks are 0, 7919, 15838 and so on, and k = 127 wraps round to 5713. No document
        // repeats until all have been visited, unless the corpus size is a multiple of 7919.
        const std::size_t i = (k * 7919) % corpus.size();
        if (!(*writer)->delete_term(wendex::Term::from_field_text(id, id_of(i)))) std::abort();
        // The new text is that of the next document, wrapping at the end, so each change replaces
        // the content with other text of the same kind.
        if (!(*writer)->add_document(doc_of(i, corpus[(i + 1) % corpus.size()]))) std::abort();
        // The clock for one commit starts after the delete and the add, and stops once the reader
        // has reloaded. Those first two steps count only in trickle_seconds.
        const auto commit_start = Clock::now();
        if (!(*writer)->commit()) std::abort();
        if (!(*reader)->reload()) std::abort();
        f.commit_ms.push_back(seconds_since(commit_start) * 1e3);
    }
    f.trickle_seconds = seconds_since(start);
    // The arrow reaches the smart pointer inside the result, so this destroys the writer itself
    // before its folder is deleted.
    writer->reset();
    fs::remove_all(folder);
    return f;
}

// Takes Xapian through the same phases as run_wendex, with the same strides and replacement texts,
// so that the figures can be set side by side.
Figures run_xapian(const std::vector<std::string>& corpus, std::size_t trickle, const std::vector<QueryRow>& rows) {
    const fs::path folder = fresh_folder("xapian-writer-bench");
    Figures f;
    const long rss_before = peak_rss_kb();
    Xapian::WritableDatabase db(folder.string(), Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator generator;
    generator.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
    const auto doc_of = [&](std::size_t i, const std::string& text) {
        Xapian::Document doc;
        // The one generator is shared by all documents, so it must be pointed at the new document
        // before any text is indexed.
        generator.set_document(doc);
        generator.index_text(text);
        // The generator lower-cases the body words, so a term starting with a capital Q cannot
        // collide with them. replace_document finds the old document by this same term.
        doc.add_boolean_term("Q" + id_of(i));
        doc.set_data(id_of(i));
        return doc;
    };
    auto start = Clock::now();
    for (std::size_t i = 0; i < corpus.size(); ++i) db.add_document(doc_of(i, corpus[i]));
    db.commit();
    f.bulk_seconds = seconds_since(start);
    f.rss_growth_kb = peak_rss_kb() - rss_before;
    f.disk_bytes = folder_bytes(folder);
    {
        Xapian::Enquire enquire(db);
        enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
        const auto set_query = [&](const QueryRow& row, const std::vector<std::string>& words) {
            const auto op = row.phrase() ? Xapian::Query::OP_PHRASE
                            : row.conjunction() ? Xapian::Query::OP_AND
                                                : Xapian::Query::OP_OR;
            // A window equal to the number of words makes the phrase exact. The other operators
            // get 0, and an OR over a single word is just that term.
            const auto window = static_cast<Xapian::termcount>(row.phrase() ? words.size() : 0);
            enquire.set_query(Xapian::Query(op, words.begin(), words.end(), window));
        };
        time_queries(
            rows, f,
            [&](const QueryRow& row, const std::vector<std::string>& words) {
                // The Enquire object is shared, so the query has to be set again before every
                // search and every count.
                set_query(row, words);
                (void)enquire.get_mset(0, static_cast<Xapian::doccount>(row.k)).size();
            },
            [&](const QueryRow& row, const std::vector<std::string>& words) {
                set_query(row, words);
                // Checking every document makes the count exact.
                return static_cast<std::uint64_t>(enquire.get_mset(0, 0, db.get_doccount()).get_matches_estimated());
            });
    }
    // A second, read-only handle plays the part of a reader. It stays on the revision it opened
    // until reopen() moves it to the newest commit.
    Xapian::Database reader(folder.string());
    start = Clock::now();
    for (std::size_t k = 0; k < trickle; ++k) {
        const std::size_t i = (k * 7919) % corpus.size();
        db.replace_document("Q" + id_of(i), doc_of(i, corpus[(i + 1) % corpus.size()]));
        // Replacing the document happens before this clock starts, so as with wendex only the
        // commit and the reader's refresh are in the commit time.
        const auto commit_start = Clock::now();
        db.commit();
        reader.reopen();
        f.commit_ms.push_back(seconds_since(commit_start) * 1e3);
    }
    f.trickle_seconds = seconds_since(start);
    // The database is closed before its folder is removed.
    db.close();
    fs::remove_all(folder);
    return f;
}

// Takes FTS5 through the same phases. The inner block makes the database object go out of scope
// before the folder is deleted.
Figures run_fts5(const std::vector<std::string>& corpus, std::size_t trickle, const std::vector<QueryRow>& rows) {
    const fs::path folder = fresh_folder("fts5-writer-bench");
    Figures f;
    const long rss_before = peak_rss_kb();
    {
        wendex_bench::Fts5Peer db(folder / "docs.db", /*durable=*/true);
        auto start = Clock::now();
        db.bulk(corpus);
        f.bulk_seconds = seconds_since(start);
        f.rss_growth_kb = peak_rss_kb() - rss_before;
        f.disk_bytes = folder_bytes(folder);
        const auto match_of = [](const QueryRow& row, const std::vector<std::string>& words) {
            return row.phrase() ? wendex_bench::Fts5Peer::phrase(words)
                   : row.conjunction() ? wendex_bench::Fts5Peer::all_of(words)
                                       : wendex_bench::Fts5Peer::any_of(words);
        };
        time_queries(
            rows, f, [&](const QueryRow& row, const std::vector<std::string>& words) { (void)db.top(match_of(row, words), row.k); },
            [&](const QueryRow& row, const std::vector<std::string>& words) { return db.count(match_of(row, words)); });
        start = Clock::now();
        for (std::size_t k = 0; k < trickle; ++k) {
            const std::size_t i = (k * 7919) % corpus.size();
            // Here the clock covers the whole change, because delete, insert and commit are one
            // call. FTS5's commit times therefore include work that the other two engines' commit
            // times leave out.
            const auto commit_start = Clock::now();
            db.replace(static_cast<std::int64_t>(i), corpus[(i + 1) % corpus.size()]);
            f.commit_ms.push_back(seconds_since(commit_start) * 1e3);
        }
        f.trickle_seconds = seconds_since(start);
    }
    fs::remove_all(folder);
    return f;
}

// Runs one engine in a child process and reads its figures back through a pipe: each engine's
// peak RSS is then its own, not the largest of the engines run before it.
Figures in_child(const std::function<Figures()>& run) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t child = fork();
    if (child < 0) std::abort();
    if (child == 0) {
        // Each process closes the pipe end it does not use. The parent's close of the write end
        // matters most: while any copy of it is open, the parent's read would never see the end of
        // the data.
        close(fds[0]);
        const Figures f = run();
        // The layout is four single figures, then three lists, each preceded by its length: commit
        // times 1.5 and 2.0 are sent as 2, 1.5, 2.0. Sizes and counts pass through double exactly
        // up to 2^53.
        std::vector<double> out{f.bulk_seconds, static_cast<double>(f.disk_bytes), static_cast<double>(f.rss_growth_kb),
                                f.trickle_seconds};
        for (const std::vector<double>* list : {&f.commit_ms, &f.query_p50, &f.counts}) {
            out.push_back(static_cast<double>(list->size()));
            out.insert(out.end(), list->begin(), list->end());
        }
        const char* bytes = reinterpret_cast<const char*>(out.data());
        std::size_t left = out.size() * sizeof(double);
        // A write to a pipe may take only part of the data, so the loop goes on from where the
        // last one stopped.
        while (left > 0) {
            const ssize_t n = write(fds[1], bytes, left);
            if (n <= 0) _exit(1);
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        // _exit skips the flushing of stdio buffers. The child inherited the parent's unflushed
        // "round" text, and a normal exit would print it a second time.
        _exit(0);
    }
    close(fds[1]);
    std::vector<double> in;
    double value;
    std::size_t have = 0;
    char* into = reinterpret_cast<char*>(&value);
    // A read can end in the middle of a double. The bytes so far stay in value and have remembers
    // their number: after 5 bytes the next read asks for the remaining 3.
    for (ssize_t n; (n = read(fds[0], into + have, sizeof value - have)) > 0;) {
        have += static_cast<std::size_t>(n);
        if (have == sizeof value) {
            in.push_back(value);
            have = 0;
        }
    }
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe has been read to its end. The other way round, a child with
    // more data than the pipe holds would block in write while the parent waited for it to exit.
    waitpid(child, &status, 0);
    // Seven doubles is the least a complete message can have: four figures and three list lengths,
    // even if all lists are empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || in.size() < 7) {
        std::fprintf(stderr, "an engine's child process failed\n");
        std::exit(1);
    }
    Figures f;
    f.bulk_seconds = in[0];
    f.disk_bytes = static_cast<std::uint64_t>(in[1]);
    f.rss_growth_kb = static_cast<long>(in[2]);
    f.trickle_seconds = in[3];
    // Position of the next list's length. With 2 commit times, their length is at 4, the values at
    // 5 and 6, and the next length at 7.
    std::size_t at = 4;
    for (std::vector<double>* list : {&f.commit_ms, &f.query_p50, &f.counts}) {
        const auto n = static_cast<std::size_t>(in.at(at));
        // Checks that the announced length fits in what arrived before the iterators are formed.
        if (at + 1 + n > in.size()) std::exit(1);
        list->assign(in.begin() + static_cast<std::ptrdiff_t>(at + 1), in.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
        at += 1 + n;
    }
    return f;
}

// The list must not be empty. For an even number of values this is the upper of the two middle
// ones: with 4 rounds, the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t num_docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::size_t trickle = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20'000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string engines = argc > 4 ? argv[4] : "wendex,xapian,fts5";
    const std::size_t per_row = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 20;
    // Corpus and queries are built in the parent, before any fork, so each child inherits the same
    // data and the building is not part of any engine's figures.
    const std::vector<std::string> corpus = wendex_bench::generate_corpus(num_docs);
    const std::vector<QueryRow> rows = query_rows(corpus, per_row);
    std::uint64_t input_bytes = 0;
    for (const auto& doc : corpus) input_bytes += doc.size();
    std::printf("corpus: %zu documents, %.1f MB of text; trickle of %zu changes; %d rounds (median)\n", num_docs,
                static_cast<double>(input_bytes) / 1e6, trickle, rounds);
    struct Engine {
        const char* name;
        Figures (*run)(const std::vector<std::string>&, std::size_t, const std::vector<QueryRow>&);
        std::vector<Figures> rounds;
    };
    std::vector<Engine> chosen;
    for (const Engine& e : {Engine{"wendex", run_wendex, {}}, Engine{"xapian", run_xapian, {}}, Engine{"fts5", run_fts5, {}}}) {
        // The names are looked for in the argument, but the order is the fixed one above. wendex,
        // if chosen, is therefore always at index 0, which the ratio code below tests for and
        // relies on.
        if (engines.find(e.name) != std::string::npos) chosen.push_back(e);
    }
    for (int r = 0; r < rounds; ++r) {
        std::printf("  round %d:", r);
        // All engines run within each round, one after another, so a slow spell of the machine
        // does not fall on the rounds of a single engine only.
        for (Engine& e : chosen) {
            e.rounds.push_back(in_child([&] { return e.run(corpus, trickle, rows); }));
            std::printf(" %s bulk %.2f s trickle %.2f s;", e.name, e.rounds.back().bulk_seconds, e.rounds.back().trickle_seconds);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    struct Summary {
        double docs_per_s, mb_per_s, disk_mb, rss_mb, changes_per_s, p50, p99;
    };
    // Percentiles are taken within each round first, and then the median over the rounds, so one
    // disturbed round does not colour the result.
    const auto summarize = [&](const std::vector<Figures>& runs) {
        std::vector<double> bulk, tr, disk, rss, p50, p99;
        for (const auto& f : runs) {
            bulk.push_back(f.bulk_seconds);
            tr.push_back(f.trickle_seconds);
            disk.push_back(static_cast<double>(f.disk_bytes));
            rss.push_back(static_cast<double>(f.rss_growth_kb));
            p50.push_back(percentile(f.commit_ms, 0.5));
            p99.push_back(percentile(f.commit_ms, 0.99));
        }
        const double b = median(bulk), t = median(tr);
        // Rates come from the median time: 1,000,000 documents in a median of 20 s are 50,000
        // docs/s. Disk is divided by 1e6 from bytes, memory by 1024 from kilobytes.
        return Summary{static_cast<double>(num_docs) / b, static_cast<double>(input_bytes) / 1e6 / b,
                       median(disk) / 1e6, median(rss) / 1024.0,
                       t > 0 ? static_cast<double>(trickle) / t : 0, median(p50), median(p99)};
    };
    std::vector<Summary> summaries;
    for (const Engine& e : chosen) {
        const Summary s = summarize(e.rounds);
        summaries.push_back(s);
        std::printf("%-7s bulk %9.0f docs/s %6.1f MB/s  disk %7.1f MB  peak RSS +%6.1f MB | trickle %7.1f changes/s "
                    "commit p50 %6.2f ms p99 %6.2f ms\n",
                    e.name, s.docs_per_s, s.mb_per_s, s.disk_mb, s.rss_mb, s.changes_per_s, s.p50, s.p99);
    }
    if (!chosen.empty() && std::string(chosen[0].name) == "wendex") {
        for (std::size_t i = 1; i < chosen.size(); ++i) {
            const Summary& w = summaries[0];
            const Summary& x = summaries[i];
            // For the two rates a ratio above 1 means wendex is ahead, for commit time and disk a
            // ratio below 1 does.
            std::printf("ratios wendex/%s: bulk docs/s %.2f, trickle changes/s %.2f, commit p50 %.2f, disk %.2f\n",
                        chosen[i].name, w.docs_per_s / x.docs_per_s, w.changes_per_s / x.changes_per_s, w.p50 / x.p50,
                        w.disk_mb / x.disk_mb);
        }
    }
    std::printf("(commit = the commit and the reader's reload; FTS5's delete + insert + commit)\n");

    // Query p50s (median over rounds) per row; count mismatches over the counted rows' queries
    // (first round; the index content is the same in every round).
    std::printf("\nqueries (%zu per row), p50 in microseconds:\n%-8s %-7s %5s", per_row, "kind", "bucket", "k");
    for (const Engine& e : chosen) std::printf(" %10s", e.name);
    for (std::size_t i = 1; i < chosen.size() && std::string(chosen[0].name) == "wendex"; ++i) {
        std::printf("   w/%-6s", chosen[i].name);
    }
    std::printf(" %9s\n", "mismatch");
    // Runs through the counts across all rows and is not reset per row, because time_queries
    // appended them to one flat list in this same row and query order.
    std::size_t count_at = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Skipping an empty row keeps both indexes right: r still advances with the table, and a
        // row without queries added nothing to the counts.
        if (rows[r].queries.empty()) continue;
        std::printf("%-8s %-7s %5zu", rows[r].kind.c_str(), rows[r].bucket.c_str(), rows[r].k);
        std::vector<double> p50;
        for (const Engine& e : chosen) {
            std::vector<double> per_round;
            for (const Figures& f : e.rounds) per_round.push_back(f.query_p50.at(r));
            p50.push_back(median(per_round));
            std::printf(" %10.1f", p50.back());
        }
        for (std::size_t i = 1; i < chosen.size() && std::string(chosen[0].name) == "wendex"; ++i) {
            std::printf("   %9.2f", p50[0] / p50[i]);
        }
        if (rows[r].counted()) {
            std::size_t mismatches = 0;
            for (std::size_t q = 0; q < rows[r].queries.size(); ++q, ++count_at) {
                // Each engine is compared with the first chosen one, whose comparison with itself
                // adds 0. Counts of 12, 12 and 13 add 1, and a query where both others differ from
                // the first adds 2.
                for (const Engine& e : chosen) mismatches += e.rounds[0].counts.at(count_at) != chosen[0].rounds[0].counts.at(count_at);
            }
            std::printf(" %9zu\n", mismatches);
        } else {
            std::printf(" %9s\n", "-");
        }
    }
    std::printf("(mismatch: AND and phrase queries at k = 10 whose match count differs between the engines)\n");
    return 0;
}
