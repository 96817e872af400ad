// The PEG matching runtime under the VTQL grammar: the parser state over one input text and
// the primitive and combining operations from which grammar.cpp writes each rule.
//
// Semantics the grammar relies on:
// - Sequences skip whitespace and comments between their elements, and repetitions before
//   every repetition after the first, unless the state is inside an atomic rule. A skip before
//   a repetition that then fails is given back; one before an optional element that matches
//   nothing stays consumed.
// - Choice is ordered; a failing element restores the position and drops the nodes it made.
// - Rule calls make nodes (normal and atomic rules outside atomic rules), track the furthest
//   failure and its expected rules (when the state records failures), and bound the nesting
//   depth.
// - rule_led, rule_predicted and rule_scan decide a rule call without running its matcher
//   where that gives the same nodes and failure record; near the nesting limit, and with the
//   shortcuts off, they run the matcher as rule does.
//
// Internal to the parser library; not thread safe (one state per parse).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "query/vtql/parser/parse_tree.hpp"
#include "base/stack_room.hpp"
#include "query/vtql/parser/rule.hpp"

namespace vetchdb::query::vtql::parser::peg {

// Deepest nesting of rule calls the parser follows before it gives up with a parse error. A
// parenthesised query expression costs eight levels, so this allows well over a hundred
// nested parentheses while keeping the recursion far from the end of any thread's stack.
inline constexpr std::uint32_t kMaxRuleDepth = 1024;

// A set of bytes, written as the string of its members.
class ByteSet {
public:
    constexpr explicit ByteSet(std::string_view members) {
        for (char c : members) {
            const auto b = static_cast<unsigned char>(c);
            bits_[b / 64] |= std::uint64_t{1} << (b % 64);
        }
    }
    constexpr bool contains(unsigned char b) const { return (bits_[b / 64] >> (b % 64)) & 1; }

private:
    std::uint64_t bits_[4] = {0, 0, 0, 0};
};

// Bytes of the UTF-8 sequence that `lead` begins (a stray continuation byte counts as one).
constexpr std::size_t utf8_sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

class State {
public:
    // `shortcuts` enables rule_led, rule_predicted and rule_scan; off, every rule runs its
    // matcher (the reference path). `record_failures` off leaves the failure record (attempt_pos,
    // take_attempts) empty: matching, trees and nesting errors are the same either way. The node
    // buffer starts at a size that holds the tree of a typical statement of this length, so
    // most parses never grow it.
    explicit State(std::string_view input, bool shortcuts = true, bool record_failures = true)
        : input_(input), shortcuts_(shortcuts), record_failures_(record_failures) {
        node_capacity_ = std::min<std::size_t>(input.size() + 16, 4096);
        nodes_ = std::make_unique_for_overwrite<ParseNodeRecord[]>(node_capacity_);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::size_t pos() const { return pos_; }
    std::string_view input() const { return input_; }
    bool depth_exceeded() const { return depth_exceeded_; }
    std::size_t depth_error_pos() const { return depth_error_pos_; }
    std::size_t attempt_pos() const { return attempt_pos_; }
    std::vector<Rule> take_attempts() const {
        const Rule* data = attempts_more_.empty() ? attempts_inline_ : attempts_more_.data();
        return {data, data + attempt_count_};
    }
    ParseNodeBuffer take_nodes() { return {std::move(nodes_), node_count_}; }

    // ---- primitives (produce no nodes, are never recorded) ----

    [[gnu::always_inline]] bool literal(std::string_view text) {
        // The grammar's literals are one to three bytes: a byte loop beats a memcmp call.
        if (input_.size() - pos_ < text.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (input_[pos_ + i] != text[i]) return false;
        }
        pos_ += text.size();
        return true;
    }

    // `lower` must be lower-case ASCII. Upper-case ASCII letters of the input compare as their
    // lower-case letters, every other byte exactly.
    bool literal_ci(std::string_view lower) {
        if (!matches_ci(pos_, lower)) return false;
        pos_ += lower.size();
        return true;
    }

    // Whether literal_ci(lower) would match at `at`.
    bool matches_ci(std::size_t at, std::string_view lower) const {
        if (input_.size() - at < lower.size()) return false;
        for (std::size_t i = 0; i < lower.size(); ++i) {
            char c = input_[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lower[i]) return false;
        }
        return true;
    }

    // One ASCII character in [lo, hi]; the grammar's ranges are all ASCII.
    bool ascii_range(char lo, char hi) {
        if (pos_ >= input_.size()) return false;
        const char c = input_[pos_];
        if (c < lo || c > hi) return false;
        ++pos_;
        return true;
    }

    // Any one character (a UTF-8 sequence; a stray byte counts as one character).
    bool any_char() {
        if (pos_ >= input_.size()) return false;
        const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(input_[pos_]));
        pos_ += std::min(length, input_.size() - pos_);
        return true;
    }

    bool start_of_input() const { return pos_ == 0; }
    bool at_end() const { return pos_ == input_.size(); }

    // The implicit skip: the longest run of whitespace (space, tab, line feed, carriage
    // return), line comments ("//" up to, not including, a line feed) and complete block
    // comments ("/*" to the first "*/"). Does nothing inside an atomic rule.
    [[gnu::always_inline]] void skip() { pos_ = after_skip(pos_); }

    // Where skip() would leave a state standing at `from`.
    [[gnu::always_inline]] std::size_t after_skip(std::size_t from) const {
        // Most calls stand before a token: decide that inline, run the loop out of line.
        if (atomic_ || from >= input_.size()) return from;
        const char c = input_[from];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '/') return from;
        return skip_run(from);
    }

    // ---- backtracking ----

    struct Checkpoint {
        std::size_t pos;
        std::size_t node_count;
    };
    Checkpoint checkpoint() const { return {pos_, node_count_}; }
    void restore(Checkpoint cp) {
        pos_ = cp.pos;
        node_count_ = cp.node_count;
    }

    bool in_atomic() const { return atomic_; }

    // Runs `body` with implicit skipping switched off.
    template <class Body>
    bool atomic_scope(Body&& body) {
        const bool outer = atomic_;
        atomic_ = true;
        const bool ok = body(*this);
        atomic_ = outer;
        return ok;
    }

    // ---- rules ----

    // Runs `body` as rule `rule` of kind `kind`.
    template <class Body>
    bool rule(Rule rule, RuleKind kind, Body&& body) {
        if (depth_exceeded_) return false;
        // The stack's end counts as the nesting bound too: a thread with a small stack (a
        // Python thread may have 128 KiB) reaches it before kMaxRuleDepth.
        if (depth_ >= kMaxRuleDepth || base::below_stack_floor(stack_floor_)) {
            depth_exceeded_ = true;
            depth_error_pos_ = pos_;
            return false;
        }
        const std::size_t start = pos_;
        const bool outer_atomic = atomic_;
        const bool makes_node = kind != RuleKind::Silent && !outer_atomic && lookahead_ == 0;
        // Silent rules and rules inside atomic ones are not recorded.
        const bool tracked = makes_node && record_failures_;
        const std::size_t attempts_before = attempts_at(start);

        // The node's slot is claimed now (its children follow it) and filled in on success;
        // a failure gives the slot and everything after it back.
        const std::size_t slot = node_count_;
        if (makes_node) {
            if (slot == node_capacity_) grow_nodes();
            nodes_[slot].start = start;
            nodes_[slot].rule = rule;
            node_count_ = slot + 1;
        }

        ++depth_;
        if (kind == RuleKind::Atomic) atomic_ = true;
        const bool ok = body(*this);
        atomic_ = outer_atomic;
        --depth_;

        if (ok) {
            if (makes_node) {
                ParseNodeRecord& rec = nodes_[slot];
                rec.end = pos_;
                rec.subtree_size = static_cast<std::uint32_t>(node_count_ - slot);
            }
            return true;
        }
        pos_ = start;
        node_count_ = slot;
        if (tracked) track(rule, start, attempts_before);
        return false;
    }

    // Runs `body` as rule `rule`, a rule that can only match starting with a byte of `first`
    // and that, started at any other byte, fails without calling a tracked rule (or only
    // tracked rules whose entries its own failure replaces) and without nesting more than
    // kLedNesting rule calls. At such a byte the failure is recorded as the body's would be,
    // without running the body; every matching path runs it as `rule` does.
    // Inline in every rule function: rules share bodies' types, and a shared out-of-line copy
    // would cost each failure a call.
    template <class Body>
    [[gnu::always_inline]] bool rule_led(Rule rule, RuleKind kind, const ByteSet& first, Body&& body) {
        if (shortcuts_ && depth_ + kLedNesting < kMaxRuleDepth &&
            (pos_ == input_.size() || !first.contains(static_cast<unsigned char>(input_[pos_])))) {
            if (record_failures_) record_failure(kind != RuleKind::Silent ? rule : std::optional<Rule>());
            return false;
        }
        return this->rule(rule, kind, std::forward<Body>(body));
    }

    // Runs `body` as rule `rule` unless `predict(*this)` names the rule whose failure the body
    // would leave recorded at this position: then that failure is recorded and the body is not
    // run. `predict` must name a rule only where the body fails, where its record is that one
    // failure (the rule's own or, when it would record exactly one entry or is silent, the
    // inner rule's), and where the body nests at most kLedNesting rule calls.
    template <class Predict, class Body>
    bool rule_predicted(Rule rule, RuleKind kind, Predict&& predict, Body&& body) {
        if (shortcuts_ && depth_ + kLedNesting < kMaxRuleDepth) {
            if (const std::optional<Rule> failure = predict(*this)) {
                if (record_failures_) {
                    record_failure(rule_kind(*failure) != RuleKind::Silent ? failure : std::nullopt);
                }
                return false;
            }
        }
        return this->rule(rule, kind, std::forward<Body>(body));
    }

    // Runs atomic rule `rule` by `scan` instead of `body`: scan(input, pos) returns the end of
    // the text `body` matches at pos, or npos where body fails. The leaf node and the failure
    // record are the ones running `body` leaves (inside an atomic rule nothing else is
    // recorded). Falls back to `body` for the reference path and near the nesting limit, where
    // body's inner rule calls (at most kLedNesting deep) would decide the outcome.
    template <class Scan, class Body>
    bool rule_scan(Rule rule, Scan&& scan, Body&& body) {
        if (!shortcuts_ || depth_ + kLedNesting >= kMaxRuleDepth) {
            return this->rule(rule, RuleKind::Atomic, std::forward<Body>(body));
        }
        if (depth_exceeded_) return false;
        const std::size_t start = pos_;
        const bool makes_node = !atomic_ && lookahead_ == 0;
        const std::size_t end = scan(input_, start);
        if (end == std::string_view::npos) {
            if (makes_node && record_failures_) track(rule, start, attempts_at(start));
            return false;
        }
        if (makes_node) {
            if (node_count_ == node_capacity_) grow_nodes();
            ParseNodeRecord& rec = nodes_[node_count_++];
            rec.start = start;
            rec.end = end;
            rec.subtree_size = 1;
            rec.rule = rule;
        }
        pos_ = end;
        return true;
    }

    // Runs `body` as a negative lookahead: true exactly when body fails; consumes nothing and
    // leaves no nodes. Rules inside a lookahead make no nodes and are not recorded.
    template <class Body>
    bool not_ahead(Body&& body) {
        const Checkpoint cp = checkpoint();
        ++lookahead_;
        const bool matched = body(*this);
        --lookahead_;
        restore(cp);
        return !matched;
    }

private:
    // The skip's loop, entered at a whitespace character or a "/".
    [[gnu::noinline]] std::size_t skip_run(std::size_t at) const {
        const std::size_t n = input_.size();
        while (at < n) {
            const char c = input_[at];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++at;
            } else if (c == '/' && at + 1 < n && input_[at + 1] == '/') {
                const std::size_t lf = input_.find('\n', at + 2);
                at = lf == std::string_view::npos ? n : lf;
            } else if (c == '/' && at + 1 < n && input_[at + 1] == '*') {
                const std::size_t close = input_.find("*/", at + 2);
                if (close == std::string_view::npos) return at;  // no comment: left to the grammar
                at = close + 2;
            } else {
                return at;
            }
        }
        return at;
    }

    // Out of line: runs only for trees larger than the first guess.
    [[gnu::noinline]] void grow_nodes() {
        auto larger = std::make_unique_for_overwrite<ParseNodeRecord[]>(node_capacity_ * 2);
        std::copy_n(nodes_.get(), node_count_, larger.get());
        nodes_ = std::move(larger);
        node_capacity_ *= 2;
    }

    // Records the failure of `rule` (none for a silent one) at the current position, as a rule
    // call that fails there without recording anything inside it does.
    [[gnu::noinline]] void record_failure(std::optional<Rule> rule) {
        if (depth_exceeded_ || !rule || atomic_ || lookahead_ != 0) return;
        track(*rule, pos_, attempts_at(pos_));
    }

    // Number of expected-rule entries recorded at `pos` (0 unless `pos` is the furthest).
    std::size_t attempts_at(std::size_t pos) const {
        return pos == attempt_pos_ ? attempt_count_ : 0;
    }

    // Records the failure of `rule`, started at `start`; `before` is attempts_at(start) as it
    // was when the rule started.
    void track(Rule rule, std::size_t start, std::size_t before) {
        if (start < attempt_pos_) return;  // behind the furthest failure: nothing to record
        if (start == attempt_pos_) {
            // Exactly one entry made inside the rule says more than the rule would.
            if (attempt_count_ == before + 1) return;
            if (attempt_count_ > before) attempt_count_ = before;
        } else {
            attempt_count_ = 0;
            attempt_pos_ = start;
        }
        if (attempt_count_ < kInlineAttempts && attempts_more_.empty()) {
            attempts_inline_[attempt_count_++] = rule;
        } else {
            append_attempt(rule);
        }
    }

    // Appends to the attempts that have outgrown the inline list.
    [[gnu::noinline]] void append_attempt(Rule rule) {
        if (attempts_more_.empty()) {
            attempts_more_.assign(attempts_inline_, attempts_inline_ + attempt_count_);
        }
        attempts_more_.resize(attempt_count_);
        attempts_more_.push_back(rule);
        ++attempt_count_;
    }

    // Nesting below a rule_led rule on its failing path, bounded so that the shortcut never
    // skips a call that would have exceeded kMaxRuleDepth.
    static constexpr std::uint32_t kLedNesting = 4;

    std::string_view input_;
    bool shortcuts_ = true;
    bool record_failures_ = true;
    std::size_t pos_ = 0;
    // Nodes [0, node_count_) are the tree so far; the rest of the buffer, up to node_capacity_,
    // is spare room left uninitialised (a slot is written before it is read).
    std::unique_ptr<ParseNodeRecord[]> nodes_;
    std::size_t node_capacity_ = 0;
    std::size_t node_count_ = 0;

    std::size_t attempt_pos_ = 0;
    // The expected rules recorded at attempt_pos_: the first attempt_count_ entries of
    // attempts_inline_, or of attempts_more_ once that list has outgrown the inline one.
    static constexpr std::size_t kInlineAttempts = 64;
    Rule attempts_inline_[kInlineAttempts];
    std::vector<Rule> attempts_more_;
    std::size_t attempt_count_ = 0;

    std::uint32_t depth_ = 0;
    const std::uintptr_t stack_floor_ = base::stack_floor(base::kParserStackReserve);
    bool atomic_ = false;
    std::uint32_t lookahead_ = 0;
    bool depth_exceeded_ = false;
    std::size_t depth_error_pos_ = 0;
};

// ---- combinators: each returns a matcher, a callable taking State& and returning bool ----

// Exact text.
struct Lit {
    std::string_view text;
    bool operator()(State& s) const { return s.literal(text); }
};
// ASCII-case-insensitive keyword; `lower` is written in lower case.
struct Key {
    std::string_view lower;
    bool operator()(State& s) const { return s.literal_ci(lower); }
};
struct Range {
    char lo;
    char hi;
    bool operator()(State& s) const { return s.ascii_range(lo, hi); }
};
struct Any {
    bool operator()(State& s) const { return s.any_char(); }
};
struct Soi {
    bool operator()(State& s) const { return s.start_of_input(); }
};

// a ~ b ~ ...: all in order, skipping between them outside atomic rules.
template <class First, class... Rest>
auto seq(First first, Rest... rest) {
    return [=](State& s) {
        const State::Checkpoint cp = s.checkpoint();
        const bool ok = first(s) && ((s.skip(), rest(s)) && ...);
        if (!ok) s.restore(cp);
        return ok;
    };
}

// a | b | ...: the first alternative that matches. Every matcher restores on failure.
template <class... Alts>
auto choice(Alts... alts) {
    return [=](State& s) { return (alts(s) || ...); };
}

// a?: always succeeds.
template <class M>
auto opt(M m) {
    return [=](State& s) {
        m(s);
        return true;
    };
}

// The repetitions after the first: each preceded by a skip that is given back when the
// repetition fails.
template <class M>
void repeat_rest(State& s, const M& m) {
    for (;;) {
        const State::Checkpoint cp = s.checkpoint();
        s.skip();
        if (!m(s)) {
            s.restore(cp);
            return;
        }
        if (s.pos() == cp.pos) return;  // an empty repetition would loop for ever
    }
}

// a*: zero or more, greedy.
template <class M>
auto star(M m) {
    return [=](State& s) {
        if (m(s)) repeat_rest(s, m);
        return true;
    };
}

// a+: one or more, greedy.
template <class M>
auto plus(M m) {
    return [=](State& s) {
        if (!m(s)) return false;
        repeat_rest(s, m);
        return true;
    };
}

// !a
template <class M>
auto not_ahead(M m) {
    return [=](State& s) { return s.not_ahead(m); };
}

}  // namespace vetchdb::query::vtql::parser::peg
