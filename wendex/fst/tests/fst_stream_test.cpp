// FST maps against a std::map model: lookups, bounded streams under many bound pairs,
// automata (a term-set FST), and the union of several maps.
#include <gtest/gtest.h>

#include "wendex/fst/ops/union.hpp"
#include "wendex/fst/tests/fst_model.hpp"

namespace wendex::fst {
namespace {

using namespace wendex::fst::testing;

// Breaks ties on value by stream index, so a sorted list has one possible order and two lists with
// the same entries compare equal.
bool by_value(const ops::IndexedValue& a, const ops::IndexedValue& b) {
    return a.value != b.value ? a.value < b.value : a.index < b.index;
}

// Checks hits first, then random probes that may or may not be present, with the model deciding
// which. The function has to stay void, because ASSERT_* expands to a plain return. That return
// leaves only this helper, so the calling test carries on with its next check.
void check_lookups(const FstMap& map, const Model& model, std::uint32_t seed) {
    ASSERT_EQ(map.len(), model.size());
    for (const auto& [k, v] : model) ASSERT_EQ(map.get(bytes_of(k)), v) << k;
    std::mt19937 rng(seed);
    for (int i = 0; i < 2000; ++i) {
        std::string probe;
        const int len = rng() % 8;
        // The literal has seven characters before its terminating NUL, so the index 0 to 6 never
        // picks the NUL. Lengths run from 0 to 7, which keeps real hits likely and includes the
        // empty key.
        for (int j = 0; j < len; ++j) probe.push_back("abcdez\x01"[rng() % 7]);
        const auto it = model.find(probe);
        const auto got = map.get(bytes_of(probe));
        if (it == model.end()) {
            ASSERT_FALSE(got) << probe;
        } else {
            ASSERT_EQ(got, it->second);
        }
    }
}

// Tries every bound as lower against every bound as upper, including pairs where the lower lies
// above the upper and the stream must be empty. The cost is quadratic in samples: 5 samples give
// up to 6 + 25 keys, hence 63 bounds and 3,969 streams per map.
void check_streams(const FstMap& map, const Model& model, std::size_t samples,
                   std::uint32_t seed) {
    const auto bounds = bounds_from(bound_keys(model, samples, seed));
    for (const auto& lo : bounds) {
        for (const auto& hi : bounds) {
            raw::Stream<> stream(map, lo, hi);
            const auto got = drain(stream);
            const auto want = expected_range(model, lo, hi);
            ASSERT_EQ(got, want) << "lower " << int(lo.kind) << " "
                                 << std::string(lo.key.begin(), lo.key.end()) << " upper "
                                 << int(hi.kind) << " " << std::string(hi.key.begin(), hi.key.end());
            // Checked on its own, since the drained pairs can be right without saying anything
            // about this flag.
            ASSERT_FALSE(stream.corrupt());
        }
    }
}

// The seed drives the model, the probes and the bounds alike. The generators are reduced with %
// rather than a library distribution, so a failing seed gives the same data on every platform.
TEST(FstModel, RandomMapsEqualStdMap) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        for (bool ordinals : {false, true}) {
            const Model model = random_model(800, seed, ordinals);
            const FstMap map = build_map(model);
            check_lookups(map, model, seed);
            check_streams(map, model, 5, seed);
        }
    }
}

TEST(FstModel, TinyMapsAndEmptyKey) {
    const Model only_empty = {{"", 0}};
    const FstMap map = build_map(only_empty);
    // Pins the whole encoded size of a map that holds just the empty key with output 0, so a
    // format change that adds or drops a byte shows up here.
    EXPECT_EQ(map.as_bytes().len(), 32u);
    check_streams(map, only_empty, 1, 1);
    // In turn: no keys at all, the empty key with a nonzero output beside another key, a key that
    // is a prefix of the next, and the empty key alone with a nonzero output. For the map without
    // keys, bound_keys still supplies its six fixed keys, so 13 x 13 pairs run.
    const Model models[] = {{}, {{"", 9}, {"a", 1}}, {{"ab", 1}, {"abc", 2}}, {{"", 7}}};
    for (const auto& model : models) check_streams(build_map(model), model, 4, 5);
}

TEST(FstStream, BoundEdgeCases) {
    const Model model = {{"ab", 10}, {"abc", 20}, {"b", 30}};
    const FstMap map = build_map(model);
    using V = std::vector<std::pair<std::string, std::uint64_t>>;
    // Several bounds are not keys of the map and fall between two of them. "abb" sorts after "ab"
    // and before "abc", so as an excluded upper bound it leaves only "ab"; "abd" sorts after
    // "abc", so as a lower bound it leaves only "b".
    struct Case {
        Bound lo, hi;
        V want;
    } cases[] = {
        {Bound::excluded("ab"), Bound::unbounded(), {{"abc", 20}, {"b", 30}}},
        {Bound::included("ab"), Bound::unbounded(), {{"ab", 10}, {"abc", 20}, {"b", 30}}},
        {Bound::unbounded(), Bound::included("ab"), {{"ab", 10}}},
        {Bound::unbounded(), Bound::excluded("ab"), {}},
        {Bound::unbounded(), Bound::excluded("abb"), {{"ab", 10}}},
        {Bound::included("aa"), Bound::unbounded(), {{"ab", 10}, {"abc", 20}, {"b", 30}}},
        {Bound::included("abd"), Bound::unbounded(), {{"b", 30}}},
        {Bound::included("c"), Bound::unbounded(), {}},
        {Bound::excluded("b"), Bound::unbounded(), {}},
    };
    for (const auto& c : cases) {
        raw::Stream<> stream(map, c.lo, c.hi);
        EXPECT_EQ(drain(stream), c.want);
        EXPECT_FALSE(stream.next());  // stays finished
    }
    const FstMap empty_only = build_map({{"", 0}});
    raw::Stream<> all(empty_only, Bound::unbounded(), Bound::unbounded());
    EXPECT_EQ(drain(all), (V{{"", 0}}));
    // Excluding "" as lower bound drops the empty key itself. As upper bound it leaves nothing for
    // any map, since no key sorts below the empty one.
    raw::Stream<> after(empty_only, Bound::excluded(""), Bound::unbounded());
    EXPECT_TRUE(drain(after).empty());
    raw::Stream<> before(empty_only, Bound::unbounded(), Bound::excluded(""));
    EXPECT_TRUE(drain(before).empty());
}

TEST(FstStream, TermSetAutomaton) {
    const Model dict = random_model(2000, 11, true);
    Model set;
    std::size_t i = 0;
    for (const auto& [k, v] : dict) {
        // Takes the keys at positions 0, 7, 14 and so on, 286 of the 2,000.
        if (i++ % 7 == 0) set.emplace(k, 0);
    }
    // At 17 bytes this term is longer than the 12 bytes random_model allows by default, so it
    // cannot be in the dictionary.
    set.emplace("not-in-dictionary", 0);
    set.emplace("zzzz", 0);
    const FstMap dict_map = build_map(dict);
    const FstAutomaton automaton(build_map(set));
    raw::Stream<FstAutomaton> stream(dict_map, Bound::unbounded(), Bound::unbounded(), automaton);
    std::vector<std::pair<std::string, std::uint64_t>> want;
    // The set is walked in key order, the order in which the stream yields its keys. Outputs come
    // from the dictionary; the zeros stored in the set must not appear.
    for (const auto& [k, v] : set) {
        if (auto it = dict.find(k); it != dict.end()) want.emplace_back(k, it->second);
    }
    EXPECT_EQ(drain(stream), want);
}

// Counts automaton calls to show that a dead state prunes the walk.
struct PrefixAutomaton {
    std::string prefix;
    using State = int;  // bytes of the prefix matched so far; -1 dead
    // For an empty prefix the start state already equals prefix.size(), so every key matches.
    State start() const { return 0; }
    bool is_match(State s) const { return s == int(prefix.size()); }
    bool can_match(State s) const { return s >= 0; }
    // A full match is kept whatever follows, and a dead state stays dead. With prefix "ab", the
    // bytes a, b, c lead 0 -> 1 -> 2 -> 2, while a, c lead 0 -> 1 -> -1.
    State accept(State s, std::uint8_t b) const {
        if (s < 0) return -1;
        if (s == int(prefix.size())) return s;
        // Without the cast, a prefix byte above 0x7F would be negative where char is signed and
        // would never equal b.
        return std::uint8_t(prefix[s]) == b ? s + 1 : -1;
    }
};

// The pairs make filter and range interact: "ab" with lower bound "abc" starts inside the prefix,
// "d" with "d" excluded loses that key but keeps its extensions, and "t/" lies wholly above the
// upper bound "e", so nothing may come out.
TEST(FstStream, AutomatonFiltersAndBoundsCombine) {
    const Model model = random_model(3000, 21, false);
    const FstMap map = build_map(model);
    for (const std::string prefix : {"ab", "d", "", "t/"}) {
        for (const Bound& lo : {Bound::unbounded(), Bound::included("abc"), Bound::excluded("d")}) {
            raw::Stream<PrefixAutomaton> stream(map, lo, Bound::excluded("e"),
                                                PrefixAutomaton{prefix});
            std::vector<std::pair<std::string, std::uint64_t>> want;
            for (const auto& kv : expected_range(model, lo, Bound::excluded("e"))) {
                if (kv.first.starts_with(prefix)) want.push_back(kv);
            }
            EXPECT_EQ(drain(stream), want) << prefix;
        }
    }
}

TEST(FstUnion, EqualsMergedMaps) {
    const Model models[] = {random_model(2000, 31, false), random_model(1500, 32, true),
                            random_model(10, 33, false)};
    std::vector<std::unique_ptr<KeyStream>> streams;
    std::map<std::string, std::vector<ops::IndexedValue>> merged;
    for (std::size_t i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<raw::Stream<>>(build_map(models[i]), Bound::unbounded(),
                                                          Bound::unbounded()));
        // The index is the position of the map's stream in the vector, which is how the union
        // labels its values.
        for (const auto& [k, v] : models[i]) merged[k].push_back({i, v});
    }
    for (auto& [k, values] : merged) {
        std::sort(values.begin(), values.end(), by_value);
    }
    ops::Union u(std::move(streams));
    auto it = merged.begin();
    while (auto item = u.next()) {
        // Stops the test before the next line dereferences the end iterator, should the union
        // yield too many keys.
        ASSERT_NE(it, merged.end());
        ASSERT_EQ(std::string(item->first.begin(), item->first.end()), it->first);
        // Equal outputs of different streams may come in either order.
        std::vector<ops::IndexedValue> got(item->second.begin(), item->second.end());
        std::sort(got.begin(), got.end(), by_value);
        ASSERT_EQ(got, it->second);
        // Reads the union's own, unsorted list: its first entry must hold the smallest value.
        // Sorting the copy above would hide a violation. Only the value is compared, because tied
        // streams may swap places.
        ASSERT_EQ(item->second.front().value, it->second.front().value);
        ++it;
    }
    EXPECT_EQ(it, merged.end());
    EXPECT_FALSE(u.next());
}

// Key "a" comes from stream 0 with 5 and stream 2 with 3, and the expected list puts {2, 3} first:
// values decide the order, not stream positions.
TEST(FstUnion, SharedKeyAndNoStreams) {
    std::vector<std::unique_ptr<KeyStream>> streams;
    streams.push_back(std::make_unique<raw::Stream<>>(build_map({{"a", 5}, {"c", 1}}),
                                                      Bound::unbounded(), Bound::unbounded()));
    streams.push_back(std::make_unique<raw::Stream<>>(build_map({{"b", 2}}), Bound::unbounded(),
                                                      Bound::unbounded()));
    streams.push_back(std::make_unique<raw::Stream<>>(build_map({{"a", 3}}), Bound::unbounded(),
                                                      Bound::unbounded()));
    ops::Union u(std::move(streams));
    auto first = u.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->first.begin(), first->first.end()), "a");
    EXPECT_EQ(std::vector<ops::IndexedValue>(first->second.begin(), first->second.end()),
              (std::vector<ops::IndexedValue>{{2, 3}, {0, 5}}));
    auto second = u.next();
    EXPECT_EQ(std::string(second->first.begin(), second->first.end()), "b");
    auto third = u.next();
    EXPECT_EQ(std::string(third->first.begin(), third->first.end()), "c");
    EXPECT_FALSE(u.next());

    // With no streams the union is finished from the first call.
    ops::Union none({});
    EXPECT_FALSE(none.next());
}

}  // namespace
}  // namespace wendex::fst
