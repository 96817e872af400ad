// Regex: compilation of the syntax tree to a program of byte instructions, and the subset
// construction of the deterministic automaton over byte classes.
#include "wendex/fst/regex/regex.hpp"

#include <fmt/format.h>

#include <atomic>
#include <span>
#include <unordered_map>

#include "wendex/common/io_error.hpp"
#include "wendex/fst/regex/hir.hpp"

namespace wendex::fst {

namespace {

using Inst = RegexInstruction;
using regex::Hir;
using regex::ScalarRange;

// Stands in place of a state id where no state exists: new rows of the transition table start out
// filled with it, and state_for returns it for a closure without any Match or Range.
constexpr std::uint32_t kDead = 0xFFFFFFFFu;

RegexError error(RegexErrorKind kind, std::string message) { return {kind, std::move(message)}; }

// UTF-8 byte-range sequences covering a scalar range, in ascending order (surrogates excluded).
struct Utf8Sequence {
    // Entries of lo and hi from len on stay uninitialised, so readers have to stop at len.
    std::uint8_t len = 0;
    std::uint8_t lo[4];
    std::uint8_t hi[4];
};

// Writes one to four bytes and returns how many; `out` must have room for four. The value is not
// checked, so the caller keeps surrogates out. U+00E9 becomes 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
std::size_t encode_utf8(char32_t c, std::uint8_t* out) {
    if (c < 0x80) {
        out[0] = std::uint8_t(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = std::uint8_t(0xC0 | (c >> 6));
        out[1] = std::uint8_t(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = std::uint8_t(0xE0 | (c >> 12));
        out[1] = std::uint8_t(0x80 | ((c >> 6) & 0x3F));
        out[2] = std::uint8_t(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = std::uint8_t(0xF0 | (c >> 18));
    out[1] = std::uint8_t(0x80 | ((c >> 12) & 0x3F));
    out[2] = std::uint8_t(0x80 | ((c >> 6) & 0x3F));
    out[3] = std::uint8_t(0x80 | (c & 0x3F));
    return 4;
}

// Each popped range is either cut in two and pushed back, or is already a product of byte ranges
// and is emitted. U+00E9 to U+017F starts inside a block of 64, so it is cut into E9-FF and
// 100-17F, which give C3 A9-BF and C4-C5 80-BF.
void utf8_sequences(char32_t start, char32_t end, std::vector<Utf8Sequence>& out) {
    // Work list of ranges, processed lowest first.
    std::vector<std::pair<char32_t, char32_t>> stack = {{start, end}};
    while (!stack.empty()) {
        auto [s, e] = stack.back();
        stack.pop_back();
        bool split = false;
        // Cut out the surrogates, then split at the boundaries of the encoded lengths.
        if (s <= 0xDFFF && e >= 0xD800) {
            // The upper part is pushed first so that the lower one is popped first, which keeps
            // the output ascending. A range made up of surrogates alone pushes nothing and yields
            // no sequence.
            if (e > 0xDFFF) stack.push_back({0xE000, e});
            if (s < 0xD800) stack.push_back({s, 0xD7FF});
            continue;
        }
        // One cut per pass is enough: the upper part comes back through the loop and is cut at the
        // next boundary if it still crosses one.
        for (char32_t boundary : {char32_t(0x7F), char32_t(0x7FF), char32_t(0xFFFF)}) {
            if (s <= boundary && e > boundary) {
                stack.push_back({boundary + 1, e});
                stack.push_back({s, boundary});
                split = true;
                break;
            }
        }
        if (split) continue;
        if (e < 0x80) {
            Utf8Sequence seq;
            seq.len = 1;
            seq.lo[0] = std::uint8_t(s);
            seq.hi[0] = std::uint8_t(e);
            out.push_back(seq);
            continue;
        }
        // Same encoded length: split until every continuation position spans a full or
        // aligned range, so that the sequence is a product of byte ranges.
        for (int i = 1; i < 4; ++i) {
            // The low 6 * i bits are what the last i continuation bytes carry. If both ends agree
            // above them, the leading bytes are the same and those last bytes need no further
            // split at this level.
            const char32_t max = (char32_t(1) << (6 * i)) - 1;
            if ((s & ~max) != (e & ~max)) {
                // The start lies inside a block: cut off the rest of that block. The end is in a
                // later block, so (s | max) + 1 cannot pass it.
                if ((s & max) != 0) {
                    stack.push_back({(s | max) + 1, e});
                    stack.push_back({s, s | max});
                    split = true;
                    break;
                }
                // Here the start is aligned but the end stops partway through its block, so that
                // last partial block is split off.
                if ((e & max) != max) {
                    stack.push_back({e & ~max, e});
                    stack.push_back({s, (e & ~max) - 1});
                    split = true;
                    break;
                }
            }
        }
        if (split) continue;
        // Both ends now have the same encoded length, so pairing their bytes position by position
        // gives the ranges. U+0080 to U+07FF needs no split and becomes C2-DF followed by 80-BF.
        Utf8Sequence seq;
        const std::size_t n = encode_utf8(s, seq.lo);
        encode_utf8(e, seq.hi);
        seq.len = std::uint8_t(n);
        out.push_back(seq);
    }
}

// Appends instructions to one vector and addresses them by index. Forward targets are unknown
// while a node is being emitted, so a Split or Jump goes in as a placeholder and is patched once
// the code after it has its index. A failure leaves a partly patched program behind, which must
// not be used.
class Compiler {
public:
    // `steps` is kept by reference and has to outlive the compiler.
    Compiler(std::size_t size_limit, std::uint64_t& steps) : size_limit_(size_limit), steps_(steps) {}

    base::Result<void, RegexError> compile(const Hir& hir) {
        TRY(compile_node(hir));
        return {};
    }

    // Moves the program out, so it comes last, after the closing Match has been pushed.
    std::vector<Inst> take() { return std::move(insts_); }
    void push(Inst inst) { insts_.push_back(inst); }

private:
    std::uint32_t next() const { return static_cast<std::uint32_t>(insts_.size()); }
    // Both targets are 0 until set_split patches the returned index.
    std::uint32_t placeholder_split() {
        insts_.push_back({Inst::Op::Split, 0, 0});
        return next() - 1;
    }
    std::uint32_t placeholder_jump() {
        insts_.push_back({Inst::Op::Jump, 0, 0});
        return next() - 1;
    }
    base::Result<void, RegexError> set_split(std::uint32_t at, std::uint32_t a, std::uint32_t b) {
        // Guards the bookkeeping of indices: patching anything but a placeholder of the right kind
        // would overwrite a real instruction.
        if (insts_[at].op != Inst::Op::Split) {
            return base::fail(error(RegexErrorKind::InvalidPattern, "BUG: Invalid split index."));
        }
        insts_[at] = {Inst::Op::Split, a, b};
        return {};
    }
    base::Result<void, RegexError> set_jump(std::uint32_t at, std::uint32_t target) {
        if (insts_[at].op != Inst::Op::Jump) {
            return base::fail(error(RegexErrorKind::InvalidPattern, "BUG: Invalid jump index."));
        }
        insts_[at] = {Inst::Op::Jump, target, 0};
        return {};
    }
    // Runs at the end of each successfully compiled node, so a large counted repetition stops soon
    // after the program passes the limit instead of being expanded in full first.
    base::Result<void, RegexError> check_size() const {
        if (insts_.size() * kRegexInstructionSize > size_limit_) {
            return base::fail(error(RegexErrorKind::ProgramTooLarge,
                                    fmt::format("Compiled regex exceeds size limit of {} bytes",
                                                size_limit_)));
        }
        return {};
    }

    // Alternation of `n` alternatives produced by `child(k)`.
    template <class F>
    base::Result<void, RegexError> alternation(std::size_t n, F&& child) {
        if (n == 0) return {};
        std::vector<std::uint32_t> jumps;
        // All alternatives but the last get a Split before them and a Jump after them. Two
        // alternatives A and B of one instruction each become 0: Split 1, 3; 1: A; 2: Jump 4; 3:
        // B; and 4 is whatever follows.
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const std::uint32_t split = placeholder_split();
            TRY(child(k));
            const std::uint32_t jump = placeholder_jump();
            jumps.push_back(jump);
            TRY(set_split(split, split + 1, jump + 1));
        }
        TRY(child(n - 1));
        const std::uint32_t end = next();
        // `end` may be one past the last instruction at this point. It becomes valid with the next
        // instruction emitted, at the latest the Match that Regex::compile pushes.
        for (std::uint32_t jump : jumps) TRY(set_jump(jump, end));
        return {};
    }

    // Nests two alternations: the outer one over the scalar ranges, the inner one over the UTF-8
    // sequences of one range. The automaton thus reads bytes and never has to decode characters.
    base::Result<void, RegexError> compile_class(const std::vector<ScalarRange>& ranges) {
        if (ranges.empty()) {
            // A class without members matches nothing: a byte range that holds no byte.
            push({Inst::Op::Range, 1, 0});
            return {};
        }
        std::vector<Utf8Sequence> seqs;
        return alternation(ranges.size(), [&](std::size_t r) -> base::Result<void, RegexError> {
            seqs.clear();
            utf8_sequences(ranges[r].lo, ranges[r].hi, seqs);
            const std::vector<Utf8Sequence> mine = seqs;
            return alternation(mine.size(), [&](std::size_t k) -> base::Result<void, RegexError> {
                // Consecutive Range instructions form a chain, since a matched byte leads on to
                // the next index. U+00E9 becomes Range C3-C3 followed by Range A9-A9.
                for (std::uint8_t i = 0; i < mine[k].len; ++i) {
                    push({Inst::Op::Range, mine[k].lo[i], mine[k].hi[i]});
                }
                return {};
            });
        });
    }

    // Emits the code for one node and its children by recursion. The code of a node is entered at
    // its first instruction and left by running past its last one, which is why Concat needs no
    // more than its children in order.
    base::Result<void, RegexError> compile_node(const Hir& hir) {
        ++steps_;
        switch (hir.kind) {
            case Hir::Kind::Empty:
                break;
            case Hir::Kind::Literal:
                for (char ch : hir.literal) {
                    // Without the cast to an unsigned type, bytes from 0x80 up could turn negative
                    // where char is signed and give a wrong range.
                    const auto b = static_cast<std::uint8_t>(ch);
                    push({Inst::Op::Range, b, b});
                }
                break;
            case Hir::Kind::Class:
                TRY(compile_class(hir.ranges));
                break;
            case Hir::Kind::ClassBytes:
                // The parser builds this node for classes under (?-u), so such a pattern is
                // refused here and not as a syntax error.
                return base::fail(error(RegexErrorKind::ByteClass, "Byte literals are not allowed."));
            case Hir::Kind::Look:
                return base::fail(error(RegexErrorKind::EmptyMatchOperator,
                                        "Empty match operators are not allowed (hopefully temporary)."));
            case Hir::Kind::Repetition:
                TRY(compile_repetition(hir));
                break;
            case Hir::Kind::Capture:
                // The automaton reports whether a term matches, not where groups lie, so a capture
                // adds no instruction of its own.
                TRY(compile_node(*hir.children[0]));
                break;
            case Hir::Kind::Concat:
                for (const auto& child : hir.children) TRY(compile_node(*child));
                break;
            case Hir::Kind::Alternation:
                TRY(alternation(hir.children.size(), [&](std::size_t k) {
                    return compile_node(*hir.children[k]);
                }));
                break;
        }
        return check_size();
    }

    // Repetition is unrolled: `min` mandatory copies first, then either optional copies up to
    // `max` or a loop. a{2,4} becomes 0: a; 1: a; 2: Split 3, 6; 3: a; 4: Split 5, 6; 5: a; and 6
    // is the exit.
    base::Result<void, RegexError> compile_repetition(const Hir& hir) {
        if (!hir.greedy) {
            return base::fail(error(RegexErrorKind::LazyRepetition,
                                    "Lazy reptition operators such as '+?' are not allowed."));
        }
        const Hir& sub = *hir.children[0];
        for (std::uint32_t k = 0; k < hir.min; ++k) {
            const std::size_t before = insts_.size();
            TRY(compile_node(sub));
            // A sub-node of no instructions adds nothing however often it repeats.
            if (insts_.size() == before) break;
        }
        if (hir.bounded) {
            std::vector<std::uint32_t> splits;
            // Each round adds at least its Split, so the size check inside compile_node ends a
            // huge `max` even when the sub-node emits nothing. With min equal to max the loop does
            // not run.
            for (std::uint32_t k = hir.min; k < hir.max; ++k) {
                splits.push_back(placeholder_split());
                TRY(compile_node(sub));
            }
            const std::uint32_t end = next();
            // Every optional copy exits straight to the common end: once one copy is skipped, so
            // are the later ones.
            for (std::uint32_t split : splits) TRY(set_split(split, split + 1, end));
        } else {
            // The loop body is a further copy after the mandatory ones. a+ becomes 0: a; 1: Split
            // 2, 4; 2: a; 3: Jump 1; and 4 is the exit.
            const std::uint32_t loop = placeholder_split();
            TRY(compile_node(sub));
            const std::uint32_t jump = placeholder_jump();
            TRY(set_jump(jump, loop));
            TRY(set_split(loop, loop + 1, jump + 1));
        }
        return check_size();
    }

    std::vector<Inst> insts_;
    std::size_t size_limit_;
    std::uint64_t& steps_;  // nodes compiled
};

// Instruction set with constant-time clear and membership, keeping insertion order.
class SparseSet {
public:
    // Values must be below `capacity`, because they index sparse_ directly.
    explicit SparseSet(std::size_t capacity) : dense_(capacity), sparse_(capacity) {}
    bool contains(std::uint32_t v) const {
        // sparse_ may hold a stale index from before a clear. The entry counts only if it points
        // into the live part of dense_ and dense_ points back to v.
        const std::uint32_t i = sparse_[v];
        return i < size_ && dense_[i] == v;
    }
    // The caller checks contains first: inserting a value twice would list it twice and could run
    // past the capacity.
    void insert(std::uint32_t v) {
        dense_[size_] = v;
        sparse_[v] = static_cast<std::uint32_t>(size_);
        ++size_;
    }
    // The arrays keep their old contents, which is what makes clearing constant-time.
    void clear() { size_ = 0; }
    std::span<const std::uint32_t> items() const { return {dense_.data(), size_}; }

private:
    std::vector<std::uint32_t> dense_;
    std::vector<std::uint32_t> sparse_;
    std::size_t size_ = 0;
};

// The order of the elements enters the hash, in line with the keys, where the same instructions in
// another order make another key.
struct VecHash {
    std::size_t operator()(const std::vector<std::uint32_t>& v) const {
        std::uint64_t h = 14695981039346656037ull;
        for (std::uint32_t x : v) h = (h ^ x) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};

}  // namespace

// Filled once by Regex::compile and then only read. state_insts and matching have one entry per
// state and transitions has 256, so new_state extends the three together.
struct Regex::Impl {
    std::string pattern;
    std::vector<Inst> program;
    std::vector<std::uint32_t> transitions;  // state * 256 + byte -> state or kDead
    // Indices into `program` of the Match and Range instructions a state stands for, in closure
    // order.
    std::vector<std::vector<std::uint32_t>> state_insts;
    std::vector<bool> matching;
};

namespace {

// Turns the program into a table with one row per state, where a state is the ordered list of
// Match and Range instructions that may be active at once. Rows are computed per byte class
// instead of per byte, and lookups in map_ and successors_ keep equal states and equal steps from
// being built twice.
class DfaBuilder {
public:
    // Both sets are sized to the program and the byte classes are computed here, so the program
    // must be complete before the builder is constructed. The references must outlive it.
    DfaBuilder(const std::vector<Inst>& program, Regex::Impl& out, std::uint64_t& steps)
        : program_(program), out_(out), current_(program.size()), next_(program.size()), steps_(steps) {
        map_.reserve(kRegexStateLimit);
        compute_byte_classes();
    }

    base::Result<void, RegexError> build() {
        current_.clear();
        add_closure(current_, 0);
        // This is the first state created, so it receives id 0, the id the work list below starts
        // from.
        const std::uint32_t start = state_for(current_);
        if (start == kDead) {
            // A program always ends in Match reachable from 0 unless a class is empty; the
            // start state then still exists, with no instructions.
            new_state({}, false);
        }
        std::vector<std::uint32_t> stack = {0};
        // Remembers ids that were ever pushed, so a state reached from many places, or from
        // itself, is expanded once.
        std::vector<bool> queued = {true};
        // One list of follow-up instructions per byte class, in the order in which the state lists
        // its ranges.
        std::vector<std::vector<std::uint32_t>> pending(num_classes_);
        while (!stack.empty()) {
            const std::uint32_t s = stack.back();
            stack.pop_back();
            // Distribute the state's ranges over the byte classes once.
            for (auto& p : pending) p.clear();
            steps_ += out_.state_insts[s].size() + num_classes_;
            for (std::uint32_t i : out_.state_insts[s]) {
                const Inst& inst = program_[i];
                // Match consumes no byte, and a range with a above b is the one compile_class
                // emits for an empty class. Neither leads anywhere.
                if (inst.op != Inst::Op::Range || inst.a > inst.b) continue;
                // Range ends are class boundaries, so a class lies either wholly inside a range or
                // wholly outside it. The target is i + 1, the instruction after the Range.
                for (std::uint32_t c = class_of_[inst.a]; c <= class_of_[inst.b]; ++c) {
                    pending[c].push_back(i + 1);
                    ++steps_;
                }
            }
            for (std::uint32_t c = 0; c < num_classes_; ++c) {
                // The state reached is a function of the ordered targets alone: many
                // (state, class) pairs share them (every last byte of a UTF-8 sequence of a
                // large class leads to the same place), so each distinct list is closed once.
                std::uint32_t t;
                // An empty list is cached too: its first lookup closes nothing, gets kDead from
                // state_for and stores that.
                if (auto hit = successors_.find(pending[c]); hit != successors_.end()) {
                    t = hit->second;
                } else {
                    next_.clear();
                    // The closures of all targets are collected in the same set, so an instruction
                    // reachable from two of them keeps its first position.
                    for (std::uint32_t target : pending[c]) add_closure(next_, target);
                    t = state_for(next_);
                    successors_.emplace(pending[c], t);
                }
                for (std::uint32_t b = class_start_[c]; b < class_start_[c + 1]; ++b) {
                    out_.transitions[std::size_t{s} * 256 + b] = t;
                }
                steps_ += class_start_[c + 1] - class_start_[c];
                if (t != kDead) {
                    if (t >= queued.size()) queued.resize(t + 1, false);
                    if (!queued[t]) {
                        queued[t] = true;
                        stack.push_back(t);
                    }
                }
                // Tested after each class, and a class creates at most one state, so the table
                // exceeds the limit by no more than one row before the build stops.
                if (out_.state_insts.size() > kRegexStateLimit) {
                    return base::fail(error(
                        RegexErrorKind::TooManyDfaStates,
                        fmt::format("Compiled regex exceeds size limit of {} states",
                                    kRegexStateLimit)));
                }
            }
        }
        return {};
    }

private:
    // Groups bytes that no Range tells apart. If 61-7A is the only range, the boundaries are 0,
    // 61, 7B and 100, which gives the three classes 00-60, 61-7A and 7B-FF.
    void compute_byte_classes() {
        // There are 257 entries because a range ending at byte 255 marks index 256.
        bool boundary[257] = {};
        boundary[0] = true;
        boundary[256] = true;
        for (const Inst& inst : program_) {
            if (inst.op != Inst::Op::Range || inst.a > inst.b) continue;
            boundary[inst.a] = true;
            boundary[inst.b + 1] = true;
        }
        std::uint32_t c = 0;
        for (std::uint32_t b = 0; b < 256; ++b) {
            if (boundary[b] && b > 0) ++c;
            if (boundary[b]) class_start_.push_back(b);
            class_of_[b] = c;
        }
        // The closing entry lets class_start_[c + 1] serve as the end of the last class as well.
        class_start_.push_back(256);
        num_classes_ = c + 1;
    }

    // Adds what is reachable from `at` without reading a byte. The set is not cleared, so
    // successive calls accumulate. An explicit stack replaces recursion, whose depth would grow
    // with the program.
    void add_closure(SparseSet& set, std::uint32_t at) {
        stack_.clear();
        stack_.push_back(at);
        while (!stack_.empty()) {
            std::uint32_t i = stack_.back();
            stack_.pop_back();
            // The membership test also ends cycles such as the Jump back to a loop whose body can
            // be empty.
            while (i < program_.size() && !set.contains(i)) {
                set.insert(i);
                ++steps_;
                const Inst& inst = program_[i];
                if (inst.op == Inst::Op::Jump) {
                    i = inst.a;
                } else if (inst.op == Inst::Op::Split) {
                    // The first branch is explored (completely) before the second.
                    stack_.push_back(inst.b);
                    i = inst.a;
                } else {
                    break;
                }
            }
        }
    }

    std::uint32_t new_state(std::vector<std::uint32_t> insts, bool matching) {
        const auto id = static_cast<std::uint32_t>(out_.state_insts.size());
        out_.state_insts.push_back(std::move(insts));
        out_.matching.push_back(matching);
        out_.transitions.resize(out_.transitions.size() + 256, kDead);
        return id;
    }

    // Finds or creates the state for a closure. Jumps and Splits are left out of the key since
    // they read nothing and accept nothing, so closures that differ only in them share one state.
    std::uint32_t state_for(const SparseSet& set) {
        key_.clear();
        steps_ += set.items().size();
        bool matching = false;
        for (std::uint32_t i : set.items()) {
            const Inst::Op op = program_[i].op;
            if (op == Inst::Op::Match || op == Inst::Op::Range) {
                key_.push_back(i);
                matching = matching || op == Inst::Op::Match;
            }
        }
        // Nothing can match or read a byte from here, so no state is spent on it.
        if (key_.empty()) return kDead;
        if (auto it = map_.find(key_); it != map_.end()) return it->second;
        const std::uint32_t id = new_state(key_, matching);
        map_.emplace(key_, id);
        return id;
    }

    const std::vector<Inst>& program_;
    Regex::Impl& out_;
    SparseSet current_;
    SparseSet next_;
    std::vector<std::uint32_t> stack_;
    std::vector<std::uint32_t> key_;
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, VecHash> map_;
    // Ordered closure targets -> the state they lead to (kDead for none).
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, VecHash> successors_;
    std::uint32_t class_of_[256] = {};
    std::vector<std::uint32_t> class_start_;
    std::uint32_t num_classes_ = 0;
    // Instructions, targets, classes and bytes visited, closure and key entries made.
    std::uint64_t& steps_;
};

}  // namespace

std::string RegexInstruction::to_string() const {
    switch (op) {
        case Op::Match: return "Match";
        case Op::Jump: return fmt::format("JUMP {}", a);
        case Op::Split: return fmt::format("SPLIT {}, {}", a, b);
        // Bounds are printed in hexadecimal without padding: 'a' to 'z' gives RANGE 61-7A.
        case Op::Range: return fmt::format("RANGE {:X}-{:X}", a, b);
    }
    return {};
}

namespace {
// Shared by all compilations in the process. Relaxed ordering is enough because the total guards
// no other data.
std::atomic<std::uint64_t> g_compile_steps{0};
}  // namespace

std::uint64_t Regex::compile_steps() { return g_compile_steps.load(std::memory_order_relaxed); }

// The order is fixed: the tree is compiled, Match is appended as the exit of the whole pattern,
// and only then is the program moved out and handed to the builder.
base::Result<Regex, RegexError> Regex::compile(std::string_view pattern) {
    auto hir = regex::parse(pattern);
    if (!hir) return base::fail(error(RegexErrorKind::InvalidPattern, std::move(hir).error()));
    // Counted on every return, a refusal's too.
    std::uint64_t steps = 0;
    struct Tally {
        const std::uint64_t& steps;
        // The destructor also runs when a TRY below returns early, so the work of refused patterns
        // is added too.
        ~Tally() { g_compile_steps.fetch_add(steps, std::memory_order_relaxed); }
    } tally{steps};
    Compiler compiler(kRegexSizeLimit, steps);
    TRY(compiler.compile(**hir));
    compiler.push({Inst::Op::Match, 0, 0});
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);
    impl->program = compiler.take();
    DfaBuilder dfa(impl->program, *impl, steps);
    TRY(dfa.build());
    return Regex(std::move(impl));
}

const std::string& Regex::pattern() const { return impl_->pattern; }
const std::vector<RegexInstruction>& Regex::program() const { return impl_->program; }
std::size_t Regex::num_states() const { return impl_->state_insts.size(); }

// An empty State means that no match is possible any more, so it never counts as matching.
bool Regex::is_match(const State& s) const { return s && impl_->matching[*s]; }

// An empty State stays empty whatever byte follows, so callers can feed bytes on without checking
// in between.
Regex::State Regex::accept(const State& s, std::uint8_t b) const {
    if (!s) return std::nullopt;
    // Widening before the multiplication keeps the index from wrapping at 32 bits. State 2 with
    // byte 0x61 reads entry 2 * 256 + 97 = 609.
    const std::uint32_t t = impl_->transitions[std::size_t{*s} * 256 + b];
    if (t == kDead) return std::nullopt;
    return t;
}

// Lists the program, then each state with a star if it accepts, followed by its live transitions.
// Dead ones are left out.
std::string Regex::debug() const {
    std::string out = "Regex(" + debug_quote(impl_->pattern) + ")\n";
    for (std::size_t i = 0; i < impl_->program.size(); ++i) {
        out += fmt::format("{:03}: {}\n", i, impl_->program[i].to_string());
    }
    out += "------------\n";
    for (std::size_t s = 0; s < impl_->matching.size(); ++s) {
        out += fmt::format("{:03}{}\n", s, impl_->matching[s] ? " *" : "");
        for (std::size_t b = 0; b < 256; ++b) {
            const std::uint32_t next = impl_->transitions[s * 256 + b];
            if (next != kDead) out += fmt::format("  {:02X} => {:03}\n", b, next);
        }
    }
    return out;
}

// The whole term has to match, as if the pattern were anchored at both ends: acceptance is tested
// after the last byte. An empty term matches if the start state accepts.
bool Regex::matches(std::string_view term) const {
    State s = start();
    for (char ch : term) {
        s = accept(s, static_cast<std::uint8_t>(ch));
        if (!s) return false;
    }
    return is_match(s);
}

}  // namespace wendex::fst
