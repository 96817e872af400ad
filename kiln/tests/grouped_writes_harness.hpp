// Shared by the fast and slow tests of units grouped by leaf: key shapes, unit generators, a
// std::map model, and checks of the tree's shape and reads against it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "db_harness.hpp"
#include "tree.hpp"

namespace kiln::testing::grouped {

using Write = std::pair<std::string, std::optional<std::string>>;

// Key shapes: each maps an ordinal (0 .. kSpace) to a key, in ascending order.
inline constexpr int kSpace = 4000;
enum class Shape { Short, LongPrefix, HugePrefix, Bytes };

inline std::string key_of(Shape shape, int i) {
    switch (shape) {
        case Shape::Short:
            return fmt::format("k{:05}", i);
        case Shape::LongPrefix:
            return std::string(40, 'p') + fmt::format("{:05}", i);
        case Shape::HugePrefix:
            // Longer than the 255 bytes a node's prefix length holds.
            return std::string(300, 'h') + fmt::format("{:05}", i);
        case Shape::Bytes: {
            // Big-endian ordinal with its trailing zero bytes dropped: 0 is the empty key, and
            // keys differ in bytes 0x00 and 0xff and in length only.
            std::string k;
            const unsigned v = static_cast<unsigned>(i) * 16411u;
            for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<char>((v >> shift) & 0xff));
            while (!k.empty() && k.back() == '\0') k.pop_back();
            return k;
        }
    }
    return {};
}

// Mostly small values; with `large`, one in 16 is between a quarter and 1.3 times a large
// leaf's 16 KiB, and one in 16 empty.
inline std::string value_of(std::mt19937_64& rng, int unit, bool large) {
    const auto dice = rng() % 16;
    std::size_t len = rng() % 24;
    if (large && dice == 0) len = 4096 + rng() % 17000;
    if (dice == 1) return std::string();
    std::string v = fmt::format("u{}:", unit);
    v.resize(std::max(len, v.size()), static_cast<char>('a' + unit % 26));
    return v;
}

// One unit of writes in the order the caller hands them over (repeats of a key included).
inline std::vector<Write> make_unit(std::mt19937_64& rng, Shape shape, int unit, bool large, const KvModel& model) {
    std::vector<Write> out;
    auto key = [&](int i) { return key_of(shape, std::clamp(i, 0, kSpace - 1)); };
    const int at = static_cast<int>(rng() % kSpace);
    switch (rng() % 6) {
        case 0:  // a dense run into one region: one leaf grows past several splits at once
            for (int i = 0, n = 20 + static_cast<int>(rng() % 180); i < n; ++i)
                out.emplace_back(key(at + i), value_of(rng, unit, large));
            break;
        case 1: {  // every stored key of a region removed (empty leaves), a few written after
            auto it = model.lower_bound(key(at));
            for (int n = 10 + static_cast<int>(rng() % 80); it != model.end() && n > 0; ++it, --n)
                out.emplace_back(it->first, std::nullopt);
            for (int i = 0; i < 3; ++i) out.emplace_back(key(at + static_cast<int>(rng() % 40)), value_of(rng, unit, large));
            break;
        }
        case 2:  // a few changes in one leaf (single deltas), a removal of an absent key
            for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
                out.emplace_back(key(at + static_cast<int>(rng() % 8)),
                                 rng() % 3 ? std::optional(value_of(rng, unit, large)) : std::nullopt);
            break;
        case 3: {  // a split in one region and a merge in another in the same unit
            for (int i = 0; i < 60; ++i) out.emplace_back(key(at + i), value_of(rng, unit, large));
            auto it = model.lower_bound(key(at + kSpace / 2 - kSpace));
            if (at < kSpace / 2) it = model.lower_bound(key(at + kSpace / 2));
            for (int n = 40; it != model.end() && n > 0; ++it, --n) out.emplace_back(it->first, std::nullopt);
            break;
        }
        case 4:  // scattered over the whole space, stored values written again, repeats
            for (int i = 0, n = 1 + static_cast<int>(rng() % 120); i < n; ++i) {
                const std::string k = key(static_cast<int>(rng() % kSpace));
                const auto dice = rng() % 8;
                if (dice == 0 && model.count(k)) out.emplace_back(k, model.at(k));
                else if (dice < 3) out.emplace_back(k, std::nullopt);
                else out.emplace_back(k, value_of(rng, unit, large));
            }
            break;
        default:  // the same keys written twice in one unit, the second write winning
            for (int i = 0; i < 30; ++i) out.emplace_back(key(at + i), value_of(rng, unit, large));
            for (int i = 0; i < 30; i += 2)
                out.emplace_back(key(at + i), rng() % 2 ? std::optional(value_of(rng, unit, large)) : std::nullopt);
            break;
    }
    return out;
}

inline void apply_to_model(const std::vector<Write>& unit, KvModel& model) {
    for (const auto& [k, v] : unit) {
        if (v) model[k] = *v;
        else model.erase(k);
    }
}

// Applies `unit` in one of three ways: a Batch, prepared writes, or a transaction.
inline void apply_unit(const Tree& t, const std::vector<Write>& unit, int how) {
    if (how == 0) {
        Batch b;
        for (const auto& [k, v] : unit) {
            if (v) b.insert(k, *v);
            else b.remove(k);
        }
        auto r = t.apply_batch(b);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    } else if (how == 1) {
        std::vector<WriteView> views;
        for (const auto& [k, v] : unit) {
            std::optional<std::span<const std::uint8_t>> bytes;
            if (v) bytes = ByteView(*v).bytes;
            views.push_back({ByteView(k).bytes, bytes});
        }
        auto r = TxTreeSet::apply_writes({t}, {views});
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    } else {
        auto r = TxTreeSet::transaction({t}, [&](std::vector<TxTree>& tx) -> base::Result<int, TransactionError<int>> {
            for (const auto& [k, v] : unit) {
                if (v) TRY(tx[0].insert(k, *v));
                else TRY(tx[0].remove(k));
            }
            return 0;
        });
        ASSERT_TRUE(r.has_value());
    }
}

inline std::string full_key(const TreeNode& node, const IVec& stored) {
    std::string k(reinterpret_cast<const char*>(node.lo.bytes().data()), node.prefix_len);
    k.append(stored.view());
    return k;
}

inline std::string lo_of(const TreeNode& n) { return std::string(n.lo.view()); }

// The tree's shape: every node's own invariants, each separator of an index naming the child
// whose lower bound it is (the first names the index's own), the leaf chain covering the key
// space from the empty key with each leaf's upper bound the next one's lower bound, no leaf
// beyond 17 keys (one more than a split leaves). Returns the first fault found, or "".
inline std::string shape_fault(const Tree& t) {
    EpochGuard guard;
    TreeRecord& rec = *t.record();
    auto node_at = [&](PageId pid) -> std::optional<View> {
        auto v = rec.view_for_pid(pid, guard);
        if (!v || !*v) return std::nullopt;
        return **v;
    };
    std::optional<PageId> level = rec.root();
    while (level) {
        std::optional<PageId> first_child;
        for (std::optional<PageId> cursor = level; cursor;) {
            auto v = node_at(*cursor);
            if (!v) return fmt::format("page {} unreadable", *cursor);
            const TreeNode& n = v->node();
            if (auto bad = n.invariant_violation()) return fmt::format("page {}: {}", *cursor, *bad);
            if (n.is_leaf()) {
                if (n.key_count() > 17) return fmt::format("leaf {} holds {} keys", *cursor, n.key_count());
            } else {
                const Index& idx = n.index();
                if (!first_child) first_child = idx.pointers.front();
                for (std::size_t i = 0; i < idx.keys.size(); ++i) {
                    auto child = node_at(idx.pointers[i]);
                    if (!child) return fmt::format("child {} of {} unreadable", idx.pointers[i], *cursor);
                    const std::string sep = i == 0 ? lo_of(n) : full_key(n, idx.keys[i]);
                    if (lo_of(child->node()) != sep)
                        return fmt::format("separator {} of page {} names page {} whose lo is {}", i, *cursor,
                                           idx.pointers[i], child->node().lo.debug());
                }
            }
            // Along a level, bounds meet.
            if (n.next) {
                auto right = node_at(*n.next);
                if (!right) return fmt::format("right sibling {} of {} unreadable", *n.next, *cursor);
                if (lo_of(right->node()) != std::string(n.hi.view()))
                    return fmt::format("page {} ends at {} but its sibling {} starts at {}", *cursor, n.hi.debug(),
                                       *n.next, right->node().lo.debug());
            } else if (!n.hi.empty()) {
                return fmt::format("page {} ends at {} with no right sibling", *cursor, n.hi.debug());
            }
            cursor = n.next;
        }
        level = first_child;
    }
    return "";
}

// How many nodes below the root no index names (walks reach them through left siblings), and
// how many indexes there are above them.
struct Unnamed {
    std::size_t nodes = 0;
    std::size_t indexes = 0;
};
inline Unnamed unnamed_nodes(const Tree& t) {
    EpochGuard guard;
    TreeRecord& rec = *t.record();
    Unnamed out;
    std::optional<PageId> level = rec.root();
    std::set<PageId> named;
    bool below_an_index = false;
    while (level) {
        std::set<PageId> next_named;
        std::optional<PageId> first_child;
        for (std::optional<PageId> cursor = level; cursor;) {
            auto v = rec.view_for_pid(*cursor, guard);
            if (!v || !*v) break;
            const TreeNode& n = (*v)->node();
            if (below_an_index && !named.count(*cursor)) ++out.nodes;
            if (n.is_index()) {
                ++out.indexes;
                const auto& ptrs = n.index().pointers;
                if (!first_child) first_child = ptrs.front();
                next_named.insert(ptrs.begin(), ptrs.end());
            }
            cursor = n.next;
        }
        below_an_index = true;
        named = std::move(next_named);
        level = first_child;
    }
    return out;
}

// Reads that walk from the root: every key the unit wrote, and seeks from some of them.
inline void expect_reads(const Tree& t, const KvModel& model, const std::vector<Write>& unit, std::mt19937_64& rng) {
    for (const auto& [k, v] : unit) {
        auto got = t.get(k);
        ASSERT_TRUE(got.has_value());
        auto it = model.find(k);
        if (it == model.end()) {
            ASSERT_FALSE(got->has_value()) << "removed key still read";
        } else ASSERT_TRUE(got->has_value() && str(**got) == it->second) << "key of " << k.size() << " bytes";
    }
    for (int s = 0; s < 4 && !unit.empty(); ++s) {
        const std::string& from = unit[rng() % unit.size()].first;
        auto iter = t.iter_from(from);
        auto want = model.lower_bound(from);
        for (int step = 0; step < 20; ++step, ++want) {
            auto item = iter.next();
            if (want == model.end()) {
                ASSERT_FALSE(item.has_value());
                break;
            }
            ASSERT_TRUE(item && item->has_value());
            ASSERT_EQ(str((**item).first), want->first);
            ASSERT_EQ(str((**item).second), want->second);
        }
    }
}


// The leaves' bounds as they stand, left to right.
inline std::vector<std::pair<std::string, std::string>> leaf_bounds(const Tree& t) {
    EpochGuard guard;
    std::vector<std::pair<std::string, std::string>> out;
    auto first = t.record()->view_for_key(std::span<const std::uint8_t>(), guard);
    EXPECT_TRUE(first.has_value());
    std::optional<PageId> next = first->pid;
    while (next) {
        auto v = t.record()->view_for_pid(*next, guard);
        if (!v || !*v) break;
        out.emplace_back(lo_of((*v)->node()), std::string((*v)->node().hi.view()));
        next = (*v)->node().next;
    }
    return out;
}

struct ModelCase {
    Shape shape;
    bool large;
    std::uint64_t seed;
    int units;
    // Bytes of pages kept in memory; small enough to page leaves out while units apply.
    std::uint64_t cache = 64 << 20;
};

inline void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << fmt::format("shape {} large {} seed {} units {} cache {}", static_cast<int>(c.shape), c.large, c.seed,
                       c.units, c.cache);
}

// Runs `c.units` random units against the model, checking after each; then a reopen.
inline void run_model_case(const ModelCase& c) {
    ScratchDir dir;
    auto config = db_config(dir.path(), 1 << 16);
    config.cache_capacity(c.cache);
    KvModel model;
    std::mt19937_64 rng(c.seed);
    {
        Db db = open_db(config);
        Tree t = *db.open_tree("g");
        for (int unit = 0; unit < c.units; ++unit) {
            const auto writes = make_unit(rng, c.shape, unit, c.large, model);
            apply_unit(t, writes, unit % 3);
            apply_to_model(writes, model);
            ASSERT_EQ(contents(t), model) << "seed " << c.seed << " unit " << unit;
            const std::string fault = shape_fault(t);
            ASSERT_EQ(fault, "") << "seed " << c.seed << " unit " << unit << "\n" << t.dump();
            expect_reads(t, model, writes, rng);
            if (::testing::Test::HasFatalFailure()) FAIL() << "seed " << c.seed << " unit " << unit;
        }
        for (const auto& [k, v] : model) ASSERT_EQ(str(**t.get(k)), v);
        ASSERT_TRUE(db.flush().has_value());
    }
    Db db = open_db(config);
    Tree t = *db.open_tree("g");
    EXPECT_EQ(contents(t), model);
    EXPECT_EQ(shape_fault(t), "");
    // The units built a tree of many leaves (the index levels above were checked).
    EXPECT_GT(leaf_bounds(t).size(), 20u);
}

// ---- crashes: a child process applying units, killed at a random moment ----------------------

inline constexpr int kCrashUnits = 400;

// Walks the crash workload of `seed`: `f(unit, writes, state after the unit)` for the units
// before `count`.
template <typename F>
void crash_workload(std::uint64_t seed, std::size_t count, F&& f) {
    std::mt19937_64 rng(seed);
    KvModel model;
    for (std::size_t unit = 0; unit < count; ++unit) {
        auto w = make_unit(rng, Shape::Short, static_cast<int>(unit), true, model);
        apply_to_model(w, model);
        f(unit, w, model);
    }
}

inline Config crash_config(const std::filesystem::path& dir) { return db_config(dir, 8192); }

// The child's body: applies the workload's units, each flushed and then acknowledged by a
// line in `dir`/"acked" (the parent counts the lines after the kill). Never returns.
[[noreturn]] inline void crash_child(const std::filesystem::path& dir, std::uint64_t seed) {
    auto db = Db::open(crash_config(dir / "db"));
    if (!db) _exit(2);
    const int acked = ::open((dir / "acked").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (acked < 0) _exit(3);
    crash_workload(seed, kCrashUnits, [&](std::size_t unit, const std::vector<Write>& w, const KvModel&) {
        apply_unit(db->default_tree(), w, static_cast<int>(unit % 3));
        if (::testing::Test::HasFailure() || !db->flush()) _exit(4);
        if (::write(acked, "u\n", 2) != 2) _exit(5);
    });
    _exit(0);
}

// Runs `cycles` crashes, each a fresh child (the test program run again with `child_filter`
// and the directory and seed in the environment) killed after a random delay; the reopened
// database holds exactly the acknowledged units, or those and the one in flight, never a part
// of a unit.
inline void run_crash_cycles(const char* child_filter, std::uint64_t first_seed, int cycles) {
    std::mt19937_64 delays(first_seed);
    int killed_inside = 0;
    std::size_t acked_total = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(cycle);
        SCOPED_TRACE(fmt::format("crash seed {}", seed));
        ScratchDir dir;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("KILN_GROUPED_CHILD_DIR", dir.path().c_str(), 1);
            setenv("KILN_GROUPED_CHILD_SEED", std::to_string(seed).c_str(), 1);
            const std::string filter = std::string("--gtest_filter=") + child_filter;
            execl("/proc/self/exe", "grouped_writes_child", filter.c_str(), nullptr);
            _exit(6);
        }
        // The delay runs from the child's open of its database (the "acked" file appears just
        // after it), not from the fork: a loaded machine can spend the whole delay starting the
        // program, and the child would then be killed before it applied anything.
        int status = 0;
        pid_t ended = 0;
        const auto open_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(dir.path() / "acked") && ended == 0 &&
               std::chrono::steady_clock::now() < open_deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ended = waitpid(child, &status, WNOHANG);
            ASSERT_GE(ended, 0);
        }
        if (ended == 0) {
            EXPECT_TRUE(std::filesystem::exists(dir.path() / "acked"))
                << "the child did not open its database in 60 s";
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + delays() % 300));
            ::kill(child, SIGKILL);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the child failed before the kill";
        } else killed_inside += 1;
        std::size_t acked = 0;
        {
            std::ifstream in(dir.path() / "acked");
            for (std::string line; std::getline(in, line);) ++acked;
        }
        // The states after the acknowledged units and after the one in flight.
        KvModel states[2];
        crash_workload(seed, std::min<std::size_t>(acked + 1, kCrashUnits),
                       [&](std::size_t unit, const std::vector<Write>&, const KvModel& m) {
                           if (unit + 1 >= acked) states[unit + 1 - acked] = m;
                       });
        const bool has_next = acked < kCrashUnits;
        auto db = Db::open(crash_config(dir.path() / "db"));
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        const KvModel got = contents(db->default_tree());
        const bool whole = got == states[0] || (has_next && got == states[1]);
        EXPECT_TRUE(whole) << acked << " units acknowledged; recovered " << got.size() << " keys, "
                           << states[0].size() << " or " << states[1].size() << " expected";
        acked_total += acked;
        EXPECT_EQ(shape_fault(db->default_tree()), "");
        // The recovered database takes another unit.
        std::mt19937_64 rng(seed);
        apply_unit(db->default_tree(), make_unit(rng, Shape::Short, 9999, false, got), 0);
    }
    EXPECT_GT(killed_inside, 0) << "no child was killed before it finished";
    EXPECT_GT(acked_total, static_cast<std::size_t>(cycles)) << "the children acknowledged almost nothing";
}

}  // namespace kiln::testing::grouped
