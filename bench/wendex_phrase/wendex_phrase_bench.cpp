// Phrase top-k queries: 2- and 3-word phrases with slop 0 and 2 through wendex's searcher
// beside Xapian's Enquire (OP_PHRASE for slop 0, OP_NEAR with a window of words + slop
// otherwise; BM25Weight(1.2, 0, 1, 0.75, 0)) and SQLite FTS5 ("a b" phrase / NEAR(a b, slop),
// ORDER BY rank), on the same seeded Zipf corpus in one run, k = 10. Phrases are cut from the
// documents themselves (so they occur) and bucketed by the document frequency of their rarest
// word: rare (below 100), mid (100 to 5,000), common (above 5,000). For exact phrases the
// documents wendex finds are compared with FTS5's whole result set (same tokenisation: lower-case
// ASCII words).
//
// Then a dictionary of a million distinct terms (one term a document):
// fuzzy queries at distance 1 and 2 (transposition as one edit) and regex queries, each timed
// end to end (automaton built, dictionary walked, postings read, documents counted) beside a
// brute-force scan of the same million terms (bounded edit-distance rows; the regex's DFA run
// over every term).
//
// Usage: wendex-phrase-bench [documents=50000] [queries per row=50] [dictionary terms=1000000]
// (0 documents or 0 terms skips that part)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <xapian.h>

#include "corpus.hpp"
#include "indexed_corpus.hpp"
#include "wendex/query.hpp"
#include "wendex/query/automaton_queries.hpp"
#include "wendex/query/phrase_query.hpp"

namespace {

namespace fs = std::filesystem;
using wendex_bench::Clock;
using wendex_bench::index_wendex;
using wendex_bench::micros_since;
using wendex_bench::percentile;
using wendex_bench::WendexCorpus;

// Counts the documents a query matches, with an unscored weight, by adding up the count of each
// segment reader. Both parts of the benchmark hold this number against an independent count. A
// query whose weight cannot be built counts as 0 here, so it shows up as a mismatch whenever the
// other side finds something.
std::uint64_t wendex_count(const WendexCorpus& c, const wendex::SearchQuery& query) {
    auto weight = query.weight(wendex::ScoringMode::unscored(c.schema));
    if (!weight) return 0;
    std::uint64_t n = 0;
    for (const auto& reader : c.readers) n += *(*weight)->count(*reader);
    return n;
}

// Edit distance of a and b when it is at most `bound` (transposition of neighbours as one
// edit), else bound + 1; rows stop early once every entry exceeds the bound.
int bounded_osa(const std::string& a, const std::string& b, int bound) {
    // Three rows of the usual edit-distance table are enough, because a transposition looks back
    // two rows and every other edit only one. For "ab" against "ba" with bound 1, the plain edits
    // give 2 in the last cell, but the swapped neighbours give prev2[0] + 1 = 1.
    const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
    // Each edit changes the length by at most one, so the length difference is a lower bound: 4
    // letters against 7 with bound 2 returns 3 without filling a row.
    if (std::abs(n - m) > bound) return bound + 1;
    std::vector<int> prev2(m + 1), prev(m + 1), cur(m + 1);
    // Row 0: turning an empty prefix into the first j letters of b takes j insertions.
    for (int j = 0; j <= m; ++j) prev[j] = j;
    for (int i = 1; i <= n; ++i) {
        cur[0] = i;
        int best = cur[0];
        for (int j = 1; j <= m; ++j) {
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // The i > 1 and j > 1 tests keep the indexes in range and keep prev2 from being read
            // before it holds a real row.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[j] = std::min(cur[j], prev2[j - 2] + 1);
            best = std::min(best, cur[j]);
        }
        // Later rows cannot fall below this row's minimum. A transposition that jumps over the row
        // is no exception, since the cell on its diagonal here is already at most prev2[j - 2] +
        // 1.
        if (best > bound) return bound + 1;
        // The two swaps rotate the buffers without copying: the row just filled becomes prev, the
        // one before it prev2, and the oldest is left in cur to be overwritten.
        std::swap(prev2, prev);
        std::swap(prev, cur);
    }
    // After the last rotation the final row is in prev. The clamp keeps the promise that anything
    // too far away comes back as exactly bound + 1.
    return std::min(prev[m], bound + 1);
}

// Builds the same corpus into all three engines, cuts phrases from it and times each phrase in
// each engine in turn. The document frequencies and the split words are kept from the first pass
// over the corpus, because the phrase cutting below needs both.
void phrase_part(std::size_t num_docs, std::size_t per_row) {
    const auto corpus = wendex_bench::generate_corpus(num_docs);
    std::map<std::string, std::size_t> df;
    std::vector<std::vector<std::string>> doc_words;
    for (const auto& doc : corpus) {
        doc_words.push_back(wendex_bench::words_of(doc));
        // The set makes a word count once per document: "a b a" adds 1 to the frequency of a, not
        // 2.
        std::set<std::string> unique(doc_words.back().begin(), doc_words.back().end());
        for (const auto& w : unique) ++df[w];
    }
    const fs::path wendex_dir = fs::temp_directory_path() / "wendex-phrase-bench";
    const WendexCorpus w = index_wendex(corpus, wendex_dir, wendex::RecordOption::WithFreqsAndPositions, "default");

    const fs::path xapian_dir = fs::temp_directory_path() / "xapian-phrase-bench";
    wendex_bench::index_xapian(corpus, xapian_dir);
    Xapian::Database xdb(xapian_dir.string());
    Xapian::Enquire enquire(xdb);
    enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));

    const fs::path sqlite_path = fs::temp_directory_path() / "sqlite-phrase-bench.db";
    // A file left over from an interrupted run would already hold the docs table, and creating it
    // again would fail.
    fs::remove(sqlite_path);
    sqlite3* db = nullptr;
    sqlite3_open(sqlite_path.string().c_str(), &db);
    // Journal and syncing are off because only queries are timed here and the file is deleted at
    // the end.
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='ascii');", nullptr, nullptr, nullptr);
    // One transaction around the whole load spares a commit per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES(?, ?)", -1, &insert, nullptr);
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
        // SQLITE_STATIC tells SQLite not to copy the text. That holds because corpus stays
        // unchanged until long after the step that reads it.
        sqlite3_bind_text(insert, 2, corpus[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* top = nullptr;
    // Both statements are prepared once and rebound for each phrase, so preparing the SQL is not
    // part of the timed section.
    sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10", -1, &top, nullptr);
    sqlite3_stmt* all = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM docs WHERE docs MATCH ?", -1, &all, nullptr);

    // Phrases cut from the documents, bucketed by their rarest word.
    std::mt19937_64 rng(29);
    // Keyed by phrase length and bucket name, the same pair the report loops use to look the lists
    // up again.
    std::map<std::pair<std::size_t, std::string>, std::vector<std::vector<std::string>>> phrases;
    for (int attempt = 0; attempt < 2'000'000; ++attempt) {
        // Lengths alternate between 2 and 3, so both get the same number of attempts.
        const std::size_t len = 2 + attempt % 2;
        const auto& words = doc_words[rng() % doc_words.size()];
        if (words.size() < len) continue;
        // The start is drawn so that the whole phrase fits: 5 words and length 3 allow starts 0 to
        // 2.
        const std::size_t at = rng() % (words.size() - len + 1);
        std::vector<std::string> p(words.begin() + static_cast<std::ptrdiff_t>(at),
                                   words.begin() + static_cast<std::ptrdiff_t>(at + len));
        std::size_t rarest = SIZE_MAX;
        for (const auto& word : p) rarest = std::min(rarest, df[word]);
        // The limits are 99 and below for rare, 100 to 5000 for mid, and 5001 upwards for common.
        const std::string bucket = rarest < 100 ? "rare" : rarest <= 5000 ? "mid" : "common";
        auto& list = phrases[{len, bucket}];
        // Once a list is full, further phrases for it are dropped while the attempts go on for the
        // other lists. A bucket that few phrases fall into can end up shorter than per_row, or
        // empty.
        if (list.size() < per_row) list.push_back(std::move(p));
    }

    std::printf("phrases: %zu documents, %zu segment(s); %zu queries per row; k = 10\n", num_docs, w.readers.size(), per_row);
    std::printf("%5s %4s %-7s %12s %12s %12s %9s %9s %10s\n", "words", "slop", "bucket", "wendex p50", "xapian p50",
                "fts5 p50", "w/xapian", "w/fts5", "mismatch");
    for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
        for (std::uint32_t slop : {0u, 2u}) {
            for (const char* bucket : {"rare", "mid", "common"}) {
                const auto& list = phrases[{len, bucket}];
                if (list.empty()) continue;
                std::vector<double> wt, xt, st;
                std::size_t mismatches = 0;
                for (const auto& p : list) {
                    std::vector<wendex::Term> terms;
                    for (const auto& word : p) terms.push_back(wendex::Term::from_field_text(w.field, word));
                    // Each term carries its position in the phrase, 0, 1, 2, which is what makes
                    // the words match in order and next to each other at slop 0.
                    std::vector<std::pair<std::uint64_t, wendex::Term>> with_offsets;
                    for (std::size_t i = 0; i < terms.size(); ++i) with_offsets.emplace_back(i, terms[i]);
                    const wendex::PhraseQuery query(with_offsets, slop);
                    // The query object already exists when the clock starts, so this measures the
                    // search alone.
                    auto start = Clock::now();
                    auto hits = w.searcher->top_docs(query, 10);
                    wt.push_back(micros_since(start));
                    if (!hits) std::exit(1);

                    start = Clock::now();
                    // The window is the number of positions the words may span: 2 words at slop 0
                    // give 2, so they must be adjacent, and 3 words at slop 2 give 5.
                    const Xapian::Query xq(slop == 0 ? Xapian::Query::OP_PHRASE : Xapian::Query::OP_NEAR, p.begin(), p.end(),
                                           static_cast<Xapian::termcount>(len + slop));
                    enquire.set_query(xq);
                    Xapian::MSet mset = enquire.get_mset(0, 10);
                    xt.push_back(micros_since(start));
                    (void)mset.size();

                    // The FTS5 query text is put together before its clock starts, for example "a
                    // b" in double quotes at slop 0 and NEAR(a b, 2) at slop 2.
                    std::string match = "\"";
                    for (std::size_t i = 0; i < p.size(); ++i) match += (i ? " " : "") + p[i];
                    match += "\"";
                    if (slop > 0) {
                        match = "NEAR(";
                        for (std::size_t i = 0; i < p.size(); ++i) match += (i ? " " : "") + p[i];
                        match += ", " + std::to_string(slop) + ")";
                    }
                    start = Clock::now();
                    sqlite3_bind_text(top, 1, match.c_str(), -1, SQLITE_TRANSIENT);
                    // The rows are not used, but stepping until the statement is done makes FTS5
                    // deliver the full top 10 within the timed section.
                    while (sqlite3_step(top) == SQLITE_ROW) {
                    }
                    // A statement has to be reset before it can be bound again for the next
                    // phrase.
                    sqlite3_reset(top);
                    st.push_back(micros_since(start));

                    // Only exact phrases are compared, and outside the timed sections. With slop
                    // the engines are given different operators, so their counts need not agree.
                    if (slop == 0) {
                        sqlite3_bind_text(all, 1, match.c_str(), -1, SQLITE_TRANSIENT);
                        std::uint64_t fts5_count = 0;
                        if (sqlite3_step(all) == SQLITE_ROW) fts5_count = static_cast<std::uint64_t>(sqlite3_column_int64(all, 0));
                        sqlite3_reset(all);
                        if (fts5_count != wendex_count(w, query)) ++mismatches;
                    }
                }
                const double w50 = percentile(wt, 0.5), x50 = percentile(xt, 0.5), s50 = percentile(st, 0.5);
                // The temporary string behind c_str() lives until the end of this whole printf
                // expression, so the pointer stays valid while it is printed.
                std::printf("%5zu %4u %-7s %12.1f %12.1f %12.1f %9.2f %9.2f %10s\n", len, slop, bucket, w50, x50, s50,
                            w50 / x50, w50 / s50, slop == 0 ? std::to_string(mismatches).c_str() : "-");
            }
        }
    }
    std::printf("(latencies in microseconds; mismatch = exact phrases whose document count differs from FTS5's)\n");
    // Both statements must be finalized first, since sqlite3_close refuses to close a connection
    // that still has prepared statements.
    sqlite3_finalize(top);
    sqlite3_finalize(all);
    sqlite3_close(db);
    fs::remove(sqlite_path);
    fs::remove_all(wendex_dir);
    fs::remove_all(xapian_dir);
}

// Indexes each random term as a document of its own, so the number of documents a query matches
// equals the number of terms it matches. That is what lets the brute-force scan over the term list
// check the index's answer as well as serve as its rival in time.
void dictionary_part(std::size_t num_terms, std::size_t per_row) {
    std::mt19937_64 rng(31);
    std::set<std::string> unique;
    // Duplicates vanish in the set, so the loop runs until there are num_terms distinct terms.
    // Lengths run from 4 to 10 letters.
    while (unique.size() < num_terms) {
        std::string t(4 + rng() % 7, 'a');
        for (char& ch : t) ch = static_cast<char>('a' + rng() % 26);
        unique.insert(std::move(t));
    }
    std::vector<std::string> terms(unique.begin(), unique.end());
    std::vector<std::string> shuffled = terms;
    // The set yields the terms in sorted order. Shuffling the copy that gets indexed keeps
    // document order independent of term order, while the scans walk the sorted list.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const std::vector<std::string>& docs = shuffled;  // one term a document
    const fs::path dir = fs::temp_directory_path() / "wendex-dictionary-bench";
    const WendexCorpus w = index_wendex(docs, dir, wendex::RecordOption::Basic, "default");

    std::printf("\ndictionary: %zu terms in %zu documents, %zu segment(s); %zu queries per row\n", terms.size(),
                docs.size(), w.readers.size(), per_row);
    std::printf("%-10s %12s %12s %9s %10s\n", "query", "wendex p50", "scan p50", "ratio", "mismatch");
    for (std::uint8_t distance : {std::uint8_t{1}, std::uint8_t{2}}) {
        std::vector<double> wt, st;
        std::size_t mismatches = 0;
        for (std::size_t q = 0; q < per_row; ++q) {
            std::string text = terms[rng() % terms.size()];
            // Overwrites one letter of a real term, possibly with the same letter, so the text is
            // at distance 0 or 1 from that term and at least one match exists at either distance.
            text[rng() % text.size()] = static_cast<char>('a' + rng() % 26);
            const wendex::FuzzyTermQuery query(wendex::Term::from_field_text(w.field, text), distance, true);
            auto start = Clock::now();
            const std::uint64_t found = wendex_count(w, query);
            wt.push_back(micros_since(start));
            start = Clock::now();
            std::uint64_t scanned = 0;
            // A term that is too far away returns distance + 1, so the comparison adds 1 exactly
            // for the terms within the distance.
            for (const auto& t : terms) scanned += bounded_osa(t, text, distance) <= distance ? 1 : 0;
            st.push_back(micros_since(start));
            if (found != scanned) ++mismatches;
        }
        const double w50 = percentile(wt, 0.5), s50 = percentile(st, 0.5);
        std::printf("%-10s %12.1f %12.1f %9.3f %10zu\n", distance == 1 ? "fuzzy d1" : "fuzzy d2", w50, s50, w50 / s50,
                    mismatches);
    }
    for (const char* pattern : {"ab[a-z]*", "[a-z]*xyz", "[aeiou]+", "q.u.*", "(ab|cd)ef[a-z]?"}) {
        // Each pattern is compiled once, before any clock starts, and the same automaton then
        // serves both the index query and the scan.
        auto regex = wendex::fst::Regex::compile(pattern);
        if (!regex) continue;
        std::vector<double> wt, st;
        std::size_t mismatches = 0;
        // Regex rows run a fifth of the queries but at least 3: 50 per row gives 10, and 10 per
        // row gives 3 instead of 2.
        for (std::size_t q = 0; q < std::max<std::size_t>(per_row / 5, 3); ++q) {
            const wendex::RegexQuery query(*regex, w.field);
            auto start = Clock::now();
            const std::uint64_t found = wendex_count(w, query);
            wt.push_back(micros_since(start));
            start = Clock::now();
            std::uint64_t scanned = 0;
            for (const auto& t : terms) scanned += regex->matches(t) ? 1 : 0;
            st.push_back(micros_since(start));
            if (found != scanned) ++mismatches;
        }
        const double w50 = percentile(wt, 0.5), s50 = percentile(st, 0.5);
        std::printf("%-10s %12.1f %12.1f %9.3f %10zu   /%s/\n", "regex", w50, s50, w50 / s50, mismatches, pattern);
    }
    std::printf("(latencies in microseconds, end to end; scan = every term of the dictionary checked in memory;\n"
                " mismatch = queries whose matching document count differs from the scan's term count)\n");
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number parses as 0, which for the first and third skips that part
    // just as an explicit 0 does.
    const std::size_t num_docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50'000;
    const std::size_t per_row = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
    const std::size_t num_terms = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000'000;
    if (num_docs > 0) phrase_part(num_docs, per_row);
    if (num_terms > 0) dictionary_part(num_terms, per_row);
    return 0;
}
