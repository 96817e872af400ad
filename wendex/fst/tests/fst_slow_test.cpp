// Large FST maps against std::map: one million random sorted keys looked up and streamed under
// every kind of bound pair, and the union of three large maps.
#include <gtest/gtest.h>

#include "wendex/fst/ops/union.hpp"
#include "wendex/fst/tests/fst_model.hpp"

namespace wendex::fst {
namespace {

using namespace wendex::fst::testing;

bool by_value(const ops::IndexedValue& a, const ops::IndexedValue& b) {
    return a.value != b.value ? a.value < b.value : a.index < b.index;
}

TEST(FstLarge, MillionKeysGetAndStreams) {
    const Model model = random_model(1'000'000, 1234, false, 16);
    const FstMap map = build_map(model);
    ASSERT_EQ(map.len(), model.size());
    for (const auto& [k, v] : model) ASSERT_EQ(map.get(bytes_of(k)), v) << k;

    // The empty key, a key of the map, its proper prefix, keys just above it, and a key above
    // every key: each with every bound kind, as lower and as upper bound.
    const std::string key = std::next(model.begin(), model.size() / 3)->first;
    std::string bumped = key;
    bumped.back() = char(std::uint8_t(bumped.back()) + 1);
    const std::vector<std::string> keys = {"", key, key.substr(0, key.size() - 1), key + '\0',
                                           bumped, "\xff\xff\xff"};
    const auto bounds = bounds_from(keys);
    for (const auto& lo : bounds) {
        for (const auto& hi : bounds) {
            raw::Stream<> stream(map, lo, hi);
            ASSERT_EQ(drain(stream), expected_range(model, lo, hi));
        }
    }
}

TEST(FstLarge, UnionOfThreeMaps) {
    const Model models[] = {random_model(300'000, 5, true, 14), random_model(300'000, 6, false, 14),
                            random_model(300'000, 7, true, 10)};
    std::vector<std::unique_ptr<KeyStream>> streams;
    std::map<std::string, std::vector<ops::IndexedValue>> merged;
    for (std::size_t i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<raw::Stream<>>(build_map(models[i]), Bound::unbounded(),
                                                          Bound::unbounded()));
        for (const auto& [k, v] : models[i]) merged[k].push_back({i, v});
    }
    for (auto& [k, values] : merged) {
        std::sort(values.begin(), values.end(), by_value);
    }
    ops::Union u(std::move(streams));
    auto it = merged.begin();
    while (auto item = u.next()) {
        ASSERT_NE(it, merged.end());
        ASSERT_EQ(std::string(item->first.begin(), item->first.end()), it->first);
        // Equal outputs of different streams may come in either order.
        std::vector<ops::IndexedValue> got(item->second.begin(), item->second.end());
        std::sort(got.begin(), got.end(), by_value);
        ASSERT_EQ(got, it->second);
        ASSERT_EQ(item->second.front().value, it->second.front().value);
        ++it;
    }
    EXPECT_EQ(it, merged.end());
}

}  // namespace
}  // namespace wendex::fst
