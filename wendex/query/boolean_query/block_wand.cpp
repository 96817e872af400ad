// Block-Max WAND over a union of term scorers.
//
// Entries (a scorer, its whole-index max score and its current doc, refreshed whenever the
// scorer moves) are kept sorted by doc; the scorers themselves never move in memory. A scorer
// keeps its current block's bound until it leaves the block, so a pivot step reads it, never
// computes it again. The pivot is the first entry at which the running
// sum of max scores exceeds the threshold; the current blocks' bounds of the entries up to the
// pivot run decide between skipping one scorer past its block and scoring the pivot doc. Bound
// sums are f32 in entry order; a document's score is the f32 sum in clause order, as the
// exhaustive union computes it; a score equal to the threshold is never reported.
#include <algorithm>
#include <functional>

#include "wendex/query/boolean_query/boolean_query.hpp"

namespace wendex {

namespace {

constexpr std::size_t kMaxRunOnStack = 16;

struct WandEntry {
    TermScorer* scorer;
    Score max_score;
    DocId doc;  // scorer->doc(), kept here: the sorts and pivot searches read it most

    void moved() { doc = scorer->doc(); }
};

// Stable insertion sort by doc: the list is short and nearly sorted, and nothing is allocated.
void sort_entries(std::vector<WandEntry>& entries) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const WandEntry e = entries[i];
        const DocId d = e.doc;
        std::size_t j = i;
        for (; j > 0 && entries[j - 1].doc > d; --j) entries[j] = entries[j - 1];
        entries[j] = e;
    }
}

// Moves entry `i` towards the end past entries on smaller docs.
void restore_order(std::vector<WandEntry>& entries, std::size_t i) {
    while (i + 1 < entries.size() && entries[i + 1].doc < entries[i].doc) {
        std::swap(entries[i], entries[i + 1]);
        ++i;
    }
}

}  // namespace

void block_wand(std::vector<TermScorer> scorers, Score threshold,
                const std::function<Score(DocId, Score)>& callback) {
    if (scorers.empty()) return;
    std::vector<WandEntry> entries;
    entries.reserve(scorers.size());
    for (TermScorer& s : scorers) entries.push_back({&s, s.bm25().max_score(), s.doc()});
    if (entries.size() >= 2) sort_entries(entries);
    while (true) {
        std::size_t pivot = entries.size();
        Score sum = 0.0f;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            sum += entries[i].max_score;
            if (sum > threshold) {
                pivot = i;
                break;
            }
        }
        if (pivot == entries.size()) return;
        const DocId pivot_doc = entries[pivot].doc;
        if (pivot_doc == kTerminated) return;
        std::size_t pivot_len = pivot + 1;
        while (pivot_len < entries.size() && entries[pivot_len].doc == pivot_doc) ++pivot_len;

        Score bound = 0.0f;
        for (std::size_t i = 0; i < pivot_len; ++i) {
            TermScorer& s = *entries[i].scorer;
            if (s.block_last_doc() < pivot_doc) s.shallow_seek(pivot_doc);
            bound += s.block_score_bound();
        }

        if (threshold >= bound) {
            const auto [chosen, seek_doc] = block_wand_skip_choice(
                pivot_len, [&](std::size_t i) { return entries[i].scorer->block_last_doc(); },
                [&](std::size_t i) { return entries[i].max_score; });
            DocId target = seek_doc == kTerminated ? kTerminated : seek_doc + 1;
            for (std::size_t i = pivot_len; i < entries.size(); ++i) target = std::min(target, entries[i].doc);
            WandEntry& moved = entries[chosen];
            if (moved.doc < target) {
                moved.scorer->seek(target);
                moved.moved();
            }
            restore_order(entries, chosen);
            continue;
        }

        bool aligned = true;
        for (std::size_t i = pivot; i-- > 0;) {
            WandEntry& e = entries[i];
            if (e.doc < pivot_doc) {
                e.scorer->seek(pivot_doc);
                e.moved();
            }
            if (e.doc != pivot_doc) {
                if (e.doc == kTerminated) {
                    entries[i] = entries.back();
                    entries.pop_back();
                }
                restore_order(entries, i);
                aligned = false;
                break;
            }
        }
        if (!aligned) {
            if (entries.empty()) return;
            continue;
        }
        // Summed in clause order (the scorers' order in `scorers`), as the exhaustive union sums
        // them: f32 addition is not associative, and both roads must give the same bits.
        TermScorer* run[kMaxRunOnStack];
        Score score = 0.0f;
        if (pivot_len <= kMaxRunOnStack) {
            for (std::size_t i = 0; i < pivot_len; ++i) run[i] = entries[i].scorer;
            std::sort(run, run + pivot_len, std::less<>());
            for (std::size_t i = 0; i < pivot_len; ++i) score += run[i]->score();
        } else {
            std::vector<TermScorer*> many(pivot_len);
            for (std::size_t i = 0; i < pivot_len; ++i) many[i] = entries[i].scorer;
            std::sort(many.begin(), many.end(), std::less<>());
            for (TermScorer* s : many) score += s->score();
        }
        if (threshold < score) threshold = callback(pivot_doc, score);
        for (std::size_t i = 0; i < pivot_len; ++i) {
            entries[i].scorer->advance();
            entries[i].moved();
        }
        for (std::size_t i = 0; i < entries.size();) {
            if (entries[i].doc == kTerminated) {
                entries[i] = entries.back();
                entries.pop_back();
            } else {
                ++i;
            }
        }
        if (entries.empty()) return;
        if (entries.size() >= 2) sort_entries(entries);
    }
}

}  // namespace wendex
