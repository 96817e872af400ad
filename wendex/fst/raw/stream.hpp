// fst::raw::Stream: the (key, output) pairs of an FstMap whose keys lie between a lower and an
// upper bound and are accepted by an automaton, in ascending unsigned byte order.
//
// The stream walks the FST depth first with one stack frame per level of the current path; the
// automaton's `can_match` prunes subtrees and the upper bound ends the stream at the first key
// beyond it. Keys are handed out as views of the stream's key buffer, valid until the next call.
// When the FST's node bytes turn out to be damaged the stream ends early and `corrupt()` is set.
//
// A stream belongs to one thread; the FstMap it holds (a shared copy) may be shared.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "wendex/fst/raw/automaton.hpp"
#include "wendex/fst/raw/fst.hpp"
#include "wendex/fst/raw/node.hpp"

namespace wendex::fst {

struct Bound {
    enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
    Kind kind = Kind::Unbounded;
    std::vector<std::uint8_t> key;

    static Bound unbounded() { return {}; }
    static Bound included(std::span<const std::uint8_t> k) {
        return {Kind::Included, {k.begin(), k.end()}};
    }
    static Bound excluded(std::span<const std::uint8_t> k) {
        return {Kind::Excluded, {k.begin(), k.end()}};
    }
    static Bound included(std::string_view k) { return included(as_bytes(k)); }
    static Bound excluded(std::string_view k) { return excluded(as_bytes(k)); }

private:
    static std::span<const std::uint8_t> as_bytes(std::string_view k) {
        return {reinterpret_cast<const std::uint8_t*>(k.data()), k.size()};
    }
};

// One (key, output) pair; the key is a view valid until the producer's next call.
using KeyOutput = std::pair<std::span<const std::uint8_t>, std::uint64_t>;

// Any ascending stream of (key, output) pairs, as the union reads them.
class KeyStream {
public:
    virtual ~KeyStream() = default;
    virtual std::optional<KeyOutput> next() = 0;
};

namespace raw {

template <Automaton A = AlwaysMatch>
class Stream final : public KeyStream {
public:
    Stream(FstMap fst, Bound lower, Bound upper, A automaton = A{})
        : fst_(std::move(fst)), upper_(std::move(upper)), aut_(std::move(automaton)) {
        key_.reserve(128);
        seek_min(lower);
    }

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&&) = default;
    Stream& operator=(Stream&&) = default;

    std::optional<KeyOutput> next() override {
        if (empty_output_) {
            const std::uint64_t out = *empty_output_;
            empty_output_.reset();
            if (aut_.is_match(aut_.start())) return KeyOutput{std::span<const std::uint8_t>{}, out};
        }
        while (!stack_.empty()) {
            Frame frame = std::move(stack_.back());
            stack_.pop_back();
            if (frame.done || !aut_.can_match(frame.state)) {
                // A frame at depth d is reached by the first d key bytes; the root (depth 0)
                // has none to give back.
                if (!stack_.empty()) key_.pop_back();
                continue;
            }
            const auto tr = frame.node.transition(frame.trans);
            if (!tr) return fail_corrupt();
            const auto target = fst_.node(tr->target);
            if (!target) return fail_corrupt();
            const std::uint64_t out = frame.out + tr->output;
            typename A::State next_state = aut_.accept(frame.state, tr->input);
            frame.trans += 1;
            frame.done = frame.trans >= frame.node.len();
            stack_.push_back(std::move(frame));
            key_.push_back(tr->input);
            const bool final = target->is_final();
            const std::uint64_t final_out = target->final_output();
            const bool matches = final && aut_.is_match(next_state);
            stack_.push_back(Frame{*target, 0, out, std::move(next_state), target->is_empty()});
            if (past_upper()) {
                stack_.clear();
                return std::nullopt;
            }
            if (matches) return KeyOutput{std::span<const std::uint8_t>(key_), out + final_out};
        }
        return std::nullopt;
    }

    // True when the stream ended early on damaged FST bytes.
    bool corrupt() const { return corrupt_; }

private:
    struct Frame {
        Node node;
        std::uint32_t trans;  // number of the next transition to take
        std::uint64_t out;    // output accumulated on the path to the node
        typename A::State state;
        bool done;
    };

    std::optional<KeyOutput> fail_corrupt() {
        corrupt_ = true;
        stack_.clear();
        return std::nullopt;
    }

    static int compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
        const auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(),
                                                              b.end());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

    bool past_upper() const {
        switch (upper_.kind) {
            case Bound::Kind::Unbounded:
                return false;
            case Bound::Kind::Included:
                return compare(key_, upper_.key) > 0;
            case Bound::Kind::Excluded:
                return compare(key_, upper_.key) >= 0;
        }
        return false;
    }

    void seek_min(const Bound& lower) {
        const auto root = fst_.root();
        if (!root) {
            corrupt_ = true;
            return;
        }
        const bool lower_admits_empty =
            lower.kind == Bound::Kind::Unbounded ||
            (lower.kind == Bound::Kind::Included && lower.key.empty());
        const bool upper_admits_empty =
            !(upper_.kind == Bound::Kind::Excluded && upper_.key.empty());
        if (root->is_final() && lower_admits_empty && upper_admits_empty) {
            empty_output_ = root->final_output();
        }
        if (lower.kind == Bound::Kind::Unbounded || lower.key.empty()) {
            stack_.push_back(Frame{*root, 0, 0, aut_.start(), root->is_empty()});
            return;
        }
        Node node = *root;
        std::uint64_t out = 0;
        typename A::State state = aut_.start();
        for (std::uint8_t b : lower.key) {
            const auto i = node.find_input(b);
            if (!i) {
                const std::uint32_t above = node.first_input_above(b);
                stack_.push_back(Frame{node, above, out, std::move(state), above >= node.len()});
                return;
            }
            const auto tr = node.transition(*i);
            const auto target = tr ? fst_.node(tr->target) : std::nullopt;
            if (!target) {
                corrupt_ = true;
                stack_.clear();
                return;
            }
            typename A::State next_state = aut_.accept(state, b);
            stack_.push_back(Frame{node, *i + 1, out, std::move(state), *i + 1 >= node.len()});
            key_.push_back(b);
            out += tr->output;
            state = std::move(next_state);
            node = *target;
        }
        if (lower.kind == Bound::Kind::Included) {
            Frame& top = stack_.back();
            top.trans -= 1;
            top.done = false;
            key_.pop_back();
        } else {
            stack_.push_back(Frame{node, 0, out, std::move(state), node.is_empty()});
        }
    }

    FstMap fst_;
    Bound upper_;
    A aut_;
    std::vector<Frame> stack_;
    std::vector<std::uint8_t> key_;
    std::optional<std::uint64_t> empty_output_;
    bool corrupt_ = false;
};

}  // namespace raw
}  // namespace wendex::fst
