// Levenshtein automata: the character-level states of the capped edit-distance row, and their
// expansion into a byte automaton over UTF-8.
#include "wendex/fst/levenshtein/levenshtein.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "wendex/common/fault.hpp"
#include "wendex/tokenizer/unicode.hpp"

namespace wendex::fst {

struct LevenshteinDfa::Impl {
    std::vector<std::uint32_t> transitions;  // state * 256 + byte -> state
    // Indexed by state and grown together with transitions, so its size is the number of states.
    std::vector<LevenshteinDistance> distances;
    std::uint32_t initial = 0;
};

std::uint32_t LevenshteinDfa::initial_state() const { return impl_->initial; }
std::size_t LevenshteinDfa::num_states() const { return impl_->distances.size(); }
std::uint32_t LevenshteinDfa::transition(std::uint32_t state, std::uint8_t byte) const {
    return impl_->transitions[static_cast<std::size_t>(state) * 256 + byte];
}
LevenshteinDistance LevenshteinDfa::distance(std::uint32_t state) const { return impl_->distances[state]; }

LevenshteinDistance LevenshteinDfa::eval(std::string_view term) const {
    std::uint32_t s = initial_state();
    // There is no early exit: a dead term stays in the sink, whose whole row points back to the
    // sink.
    for (char c : term) s = transition(s, static_cast<std::uint8_t>(c));
    return distance(s);
}

namespace {

// Decodes UTF-8; a byte that does not begin a well-formed sequence stands for U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const auto [c, length] = tokenizer::unicode::decode_utf8(p, end);
        // A malformed byte in the text thus becomes an ordinary character of the alphabet, matched
        // in a term by the encoding of U+FFFD.
        out.push_back(c == tokenizer::unicode::kInvalidChar ? char32_t{0xFFFD} : c);
        p += length;
    }
    return out;
}

std::vector<std::uint8_t> encode_utf8(char32_t c) {
    std::string bytes;
    tokenizer::unicode::append_utf8(bytes, c);
    return {bytes.begin(), bytes.end()};
}

// Continuation bytes a lead byte asks for (0: not a lead byte of a well-formed sequence).
int continuation_count(std::uint8_t lead) {
    // C0, C1 and F5 to FF begin no valid sequence, and 80 to BF only continue one, so these all
    // give 0.
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

// The character-level state: the capped edit-distance row r[0..n] of the input so far against
// the text's prefixes and, with transpositions, t[2..n]: the cost at position i when the next
// character equals text[i - 2] (the last one read having equalled text[i - 1]). In prefix mode
// a state that once reached r[n] <= distance is absorbing ("matched", with that distance).
struct CharState {
    std::vector<std::uint8_t> r;
    std::vector<std::uint8_t> t;
    bool matched = false;
    std::uint8_t matched_distance = 0;

    std::string key() const {
        std::string k;
        // The leading m or r keeps the two forms apart. The r and t lengths are fixed for one
        // text, so joining them without a separator is unambiguous.
        if (matched) {
            k.push_back('m');
            k.push_back(static_cast<char>(matched_distance));
            return k;
        }
        k.reserve(r.size() + t.size() + 1);
        k.push_back('r');
        k.append(r.begin(), r.end());
        k.append(t.begin(), t.end());
        return k;
    }
};

class DfaConstruction {
public:
    DfaConstruction(std::string_view text, std::uint8_t distance, bool transposition, bool prefix)
        : text_(decode_utf8(text)), d_(distance), cap_(static_cast<std::uint8_t>(distance + 1)),
          transposition_(transposition), prefix_(prefix) {
        // Characters outside the text all affect the row alike, so sorted distinct text characters
        // plus one "other" index cover every input.
        alphabet_ = text_;
        std::sort(alphabet_.begin(), alphabet_.end());
        alphabet_.erase(std::unique(alphabet_.begin(), alphabet_.end()), alphabet_.end());
        ascii_.fill(-1);
        for (std::size_t k = 0; k < alphabet_.size(); ++k) {
            const auto e = encode_utf8(alphabet_[k]);
            if (e.size() == 1) {
                ascii_[e[0]] = static_cast<int>(k);
                continue;
            }
            complete_.emplace(e, k);
            // For a character encoded as E2 82 AC this records E2 and E2 82, the points at which a
            // reader is still inside it.
            for (std::size_t j = 1; j < e.size(); ++j) partial_.insert({e.begin(), e.begin() + static_cast<std::ptrdiff_t>(j)});
        }
    }

    base::Result<LevenshteinDfa::Impl, LevenshteinError> run() {
        if (text_.size() > kLevenshteinMaxTextChars) return base::fail(too_large());
        // Must be the first state created: the rest of the code uses kSink as its number without
        // looking at the id returned here.
        new_byte_state({LevenshteinDistance::Kind::AtLeast, cap_});  // the sink
        const std::size_t n = text_.size();
        CharState initial;
        initial.r.resize(n + 1);
        // Before any input, reaching prefix i costs i insertions. For abc at distance 1 the cap is
        // 2 and the row is 0, 1, 2, 2.
        for (std::size_t i = 0; i <= n; ++i) initial.r[i] = static_cast<std::uint8_t>(std::min<std::size_t>(i, cap_));
        initial.t.assign(n + 1, cap_);
        // In prefix mode a text no longer than the distance matches before any input: ab at
        // distance 2 starts out matched with distance 2.
        settle(initial);
        out_.initial = TRY(id_of(std::move(initial)));
        while (!pending_.empty()) {
            // Moved out of the queue before pop_front destroys the element, since expand still
            // reads the state and may queue more.
            auto [id, state] = std::move(pending_.front());
            pending_.pop_front();
            TRY(expand(id, state));
        }
        return std::move(out_);
    }

private:
    LevenshteinError too_large() const {
        return {fmt::format("Levenshtein automaton of a {}-character text exceeds its limits ({} characters, {} states)",
                            text_.size(), kLevenshteinMaxTextChars, kLevenshteinStateLimit)};
    }

    base::Result<std::uint32_t, LevenshteinError> new_byte_state(LevenshteinDistance distance) {
        // The limit counts the sink and the intermediate UTF-8 states too, not just the
        // character-level ones.
        if (out_.distances.size() >= kLevenshteinStateLimit) return base::fail(too_large());
        const auto id = static_cast<std::uint32_t>(out_.distances.size());
        out_.distances.push_back(distance);
        // A new row leads to the sink for every byte, so callers set only the live transitions and
        // invalid bytes need no handling.
        out_.transitions.resize(out_.transitions.size() + 256, LevenshteinDfa::kSink);
        return id;
    }

    // Prefix mode: a state whose row reached the end of the text becomes the matched state.
    void settle(CharState& s) const {
        if (prefix_ && !s.matched && s.r.back() <= d_) {
            s.matched = true;
            s.matched_distance = s.r.back();
            // With the rows dropped, matched states differ only by distance and share one id for
            // each. r.back() is no longer usable afterwards, which is why matched is tested first.
            s.r.clear();
            s.t.clear();
        }
    }

    bool is_sink(const CharState& s) const {
        // Must precede the row test, because a matched state has an empty r and all_of over
        // nothing is true.
        if (s.matched) return false;
        // Looking at r alone is enough. A pending swap t[i] is the previous r[i - 2] plus 1, and
        // the current r[i - 2] is never larger than that, so a usable swap implies a usable r
        // entry. Once all of r is above the distance, no later step can lower it.
        return std::all_of(s.r.begin(), s.r.end(), [&](std::uint8_t v) { return v > d_; });
    }

    // The byte state of a character state (kSink for a dead one), queued for expansion when new.
    base::Result<std::uint32_t, LevenshteinError> id_of(CharState s) {
        if (is_sink(s)) return LevenshteinDfa::kSink;
        // Taken before s is moved into the queue below.
        std::string key = s.key();
        if (auto it = ids_.find(key); it != ids_.end()) return it->second;
        // Stays for a live state that is not yet accepting: the term so far is too far from the
        // text, but more input may bring it closer.
        LevenshteinDistance distance{LevenshteinDistance::Kind::AtLeast, cap_};
        if (s.matched) distance = {LevenshteinDistance::Kind::Exact, s.matched_distance};
        else if (s.r.back() <= d_) distance = {LevenshteinDistance::Kind::Exact, s.r.back()};
        const std::uint32_t id = TRY(new_byte_state(distance));
        // Registered before it is expanded, so a state that leads back to itself finds its own id
        // instead of being created again.
        ids_.emplace(std::move(key), id);
        pending_.emplace_back(id, std::move(s));
        return id;
    }

    // The state after one character: alphabet index k, or alphabet size for any other character.
    CharState step(const CharState& s, std::size_t k) const {
        if (s.matched) return s;
        const std::size_t n = text_.size();
        const bool known = k < alphabet_.size();
        // The 0 is only a filler. Comparisons also test known, so a NUL in the text is not
        // confused with "other".
        const char32_t c = known ? alphabet_[k] : 0;
        CharState next;
        next.r.resize(n + 1);
        next.t.assign(n + 1, cap_);
        next.r[0] = static_cast<std::uint8_t>(std::min<int>(s.r[0] + 1, cap_));
        for (std::size_t i = 1; i <= n; ++i) {
            const bool equal = known && text_[i - 1] == c;
            // The three candidates are a match or substitution, an extra character in the term,
            // and a text character missing from the term.
            int v = s.r[i - 1] + (equal ? 0 : 1);
            v = std::min(v, s.r[i] + 1);
            v = std::min(v, next.r[i - 1] + 1);
            // Completes a swap. For text ab and term ba at distance 1, reading b sets t[2] to 0 +
            // 1 = 1, and reading a then lowers r[2] from 2 to 1.
            if (transposition_ && i >= 2 && known && text_[i - 2] == c) v = std::min<int>(v, s.t[i]);
            // Capping at distance + 1 makes all hopeless costs equal, which keeps the number of
            // distinct rows finite.
            next.r[i] = static_cast<std::uint8_t>(std::min<int>(v, cap_));
            // The cost before both swapped characters plus one edit, kept for the next character
            // only because t starts at the cap in every step.
            if (transposition_ && i >= 2 && equal) next.t[i] = static_cast<std::uint8_t>(std::min<int>(s.r[i - 2] + 1, cap_));
        }
        settle(next);
        return next;
    }

    // A generic intermediate state: `left` continuation bytes, then `target`.
    base::Result<std::uint32_t, LevenshteinError> generic(int left, std::uint32_t target) {
        // Every continuation would end in the sink anyway, so no states are spent on the chain.
        if (target == LevenshteinDfa::kSink) return LevenshteinDfa::kSink;
        // left is 1 to 3 and fits the two low bits, so each pair has its own key: target 5 with 2
        // bytes left gives 22.
        const std::uint64_t key = (static_cast<std::uint64_t>(target) << 2) | static_cast<std::uint64_t>(left);
        if (auto it = generic_.find(key); it != generic_.end()) return it->second;
        // The chain is built from its far end, so the one for 3 bytes reuses those for 2 and 1
        // with the same target.
        const std::uint32_t next = left == 1 ? target : TRY(generic(left - 1, target));
        // Not accepting, because a term that stops here ends in the middle of a character.
        const std::uint32_t id = TRY(new_byte_state({LevenshteinDistance::Kind::AtLeast, cap_}));
        for (int b = 0x80; b <= 0xBF; ++b) set(id, static_cast<std::uint8_t>(b), next);
        generic_.emplace(key, id);
        return id;
    }

    void set(std::uint32_t state, std::uint8_t byte, std::uint32_t target) {
        out_.transitions[static_cast<std::size_t>(state) * 256 + byte] = target;
    }

    // Fills the byte row of character state `id` and the intermediate states of the text's
    // multi-byte characters below it.
    base::Result<void, LevenshteinError> expand(std::uint32_t id, const CharState& s) {
        if (s.matched) {
            // Loops on all 256 values, even bytes that are not valid UTF-8, since the match is
            // already decided.
            for (int b = 0; b < 256; ++b) set(id, static_cast<std::uint8_t>(b), id);
            return {};
        }
        std::vector<std::uint32_t> targets(alphabet_.size() + 1);
        // The last round, k equal to the alphabet size, gives the target for characters not in the
        // text.
        for (std::size_t k = 0; k <= alphabet_.size(); ++k) targets[k] = TRY(id_of(step(s, k)));
        const std::uint32_t other = targets.back();
        // Single bytes: ASCII characters, and lead bytes of longer sequences.
        std::map<std::vector<std::uint8_t>, std::uint32_t> nodes;  // this state's partial sequences
        // Created anew for each character state because their exits depend on its targets; only
        // the generic chains are shared between states.
        for (const auto& p : partial_) nodes[p] = TRY(new_byte_state({LevenshteinDistance::Kind::AtLeast, cap_}));
        // Bytes 80 to C1 and F5 to FF match neither branch and keep their default transition to
        // the sink.
        for (int bi = 0; bi < 256; ++bi) {
            const auto b = static_cast<std::uint8_t>(bi);
            if (b < 0x80) {
                set(id, b, ascii_[b] >= 0 ? targets[static_cast<std::size_t>(ascii_[b])] : other);
            } else if (const int left = continuation_count(b); left > 0) {
                // If the text holds a character starting with C3, that byte leads to its own node,
                // while C4 may take the generic chain.
                const auto it = nodes.find({b});
                set(id, b, it != nodes.end() ? it->second : TRY(generic(left, other)));
            }
        }
        // Continuation bytes below the partial sequences of the text's characters.
        for (const auto& [p, node] : nodes) {
            // Bytes still needed after the one read next: for E2 it is 2 - 1 = 1, for E2 82 it is
            // 2 - 2 = 0, so the next byte completes the character.
            const int left = continuation_count(p[0]) - static_cast<int>(p.size());
            std::vector<std::uint8_t> q = p;
            q.push_back(0);
            for (int bi = 0x80; bi <= 0xBF; ++bi) {
                q.back() = static_cast<std::uint8_t>(bi);
                std::uint32_t target;
                if (left == 0) {
                    const auto full = complete_.find(q);
                    // Only the exact encoding of a text character gets that character's target;
                    // its neighbours under the same prefix count as other.
                    target = full != complete_.end() ? targets[full->second] : other;
                } else if (const auto it = nodes.find(q); it != nodes.end()) {
                    target = it->second;
                } else {
                    // The sequence has left every text character but is unfinished, so the
                    // remaining bytes are just counted off.
                    target = TRY(generic(left, other));
                }
                set(node, q.back(), target);
            }
        }
        return {};
    }

    std::vector<char32_t> text_;
    std::vector<char32_t> alphabet_;
    // Holds -1 for ASCII characters that are not in the text.
    std::array<int, 128> ascii_;                                   // ASCII byte -> alphabet index
    std::map<std::vector<std::uint8_t>, std::size_t> complete_;    // multi-byte encoding -> index
    std::set<std::vector<std::uint8_t>> partial_;                  // proper prefixes of those
    std::uint8_t d_;
    // Always d_ + 1, the smallest value meaning "too far".
    std::uint8_t cap_;
    bool transposition_;
    bool prefix_;
    LevenshteinDfa::Impl out_;
    // Keyed by CharState::key(). Dead states are never entered, as id_of returns kSink for them
    // first.
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::unordered_map<std::uint64_t, std::uint32_t> generic_;
    // A character state is queued once, when its id is made, so the loop in run ends when no new
    // rows appear.
    std::deque<std::pair<std::uint32_t, CharState>> pending_;
};

}  // namespace

LevenshteinBuilder::LevenshteinBuilder(std::uint8_t distance, bool transposition_cost_one)
    : distance_(distance), transposition_(transposition_cost_one) {
    if (distance > kLevenshteinMaxDistance) fault("Levenshtein distance above 2");
}

base::Result<LevenshteinDfa, LevenshteinError> LevenshteinBuilder::build(std::string_view text, bool prefix) const {
    auto impl = TRY(DfaConstruction(text, distance_, transposition_, prefix).run());
    return LevenshteinDfa(std::make_shared<const LevenshteinDfa::Impl>(std::move(impl)));
}

base::Result<LevenshteinDfa, LevenshteinError> LevenshteinBuilder::build_dfa(std::string_view text) const {
    return build(text, false);
}

base::Result<LevenshteinDfa, LevenshteinError> LevenshteinBuilder::build_prefix_dfa(std::string_view text) const {
    return build(text, true);
}

const LevenshteinBuilder& levenshtein_builder(std::uint8_t distance, bool transposition_cost_one) {
    // Checked before the slot is computed, because a larger distance would index past the arrays.
    if (distance > kLevenshteinMaxDistance) fault("Levenshtein distance above 2");
    // Three distances times two transposition settings, so raising the maximum distance means
    // enlarging both arrays.
    static std::array<std::once_flag, 6> once;
    static std::array<std::unique_ptr<LevenshteinBuilder>, 6> builders;
    // Distance 1 without transposition uses slot 2, and distance 2 with it uses slot 5, the last.
    const std::size_t slot = distance * 2u + (transposition_cost_one ? 1u : 0u);
    // Lets concurrent first callers build each slot once. The slot is never reassigned, so the
    // returned reference stays valid while the static array lives.
    std::call_once(once[slot], [&] {
        builders[slot] = std::make_unique<LevenshteinBuilder>(distance, transposition_cost_one);
    });
    return *builders[slot];
}

}  // namespace wendex::fst
