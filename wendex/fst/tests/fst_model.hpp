// Test helpers: random sorted key sets, an FST built from a std::map, and the expected
// contents of a bounded stream computed from the map.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "wendex/fst/raw/builder.hpp"
#include "wendex/fst/raw/fst.hpp"
#include "wendex/fst/raw/stream.hpp"

namespace wendex::fst::testing {

using Model = std::map<std::string, std::uint64_t>;

// Keys of 0..max_len bytes over a small alphabet (so that prefixes and shared suffixes are
// common) with, now and then, a high byte; outputs random or growing with the key order.
inline Model random_model(std::size_t n, std::uint32_t seed, bool ordinal_outputs,
                          std::size_t max_len = 12) {
    std::mt19937_64 rng(seed);
    Model model;
    const std::string alphabet = "abcdet/.\x01\xfe";
    while (model.size() < n) {
        const std::size_t len = rng() % (max_len + 1);
        std::string key;
        for (std::size_t i = 0; i < len; ++i) {
            key.push_back(rng() % 16 == 0 ? char(rng() % 256) : alphabet[rng() % alphabet.size()]);
        }
        model.emplace(key, rng() % 3 == 0 ? rng() : rng() % 1000);
    }
    if (ordinal_outputs) {
        std::uint64_t ord = 0;
        for (auto& [k, v] : model) v = ord++;
    }
    return model;
}

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline FstMap build_map(const Model& model) {
    raw::Builder builder;
    for (const auto& [k, v] : model) {
        auto r = builder.insert(bytes_of(k), v);
        EXPECT_TRUE(r.has_value());
    }
    auto bytes = std::move(builder).finish().value();
    return FstMap::open(OwnedBytes(std::move(bytes))).value();
}

inline bool in_lower(const std::string& key, const Bound& b) {
    const std::string bk(b.key.begin(), b.key.end());
    switch (b.kind) {
        case Bound::Kind::Unbounded: return true;
        case Bound::Kind::Included: return key >= bk;
        case Bound::Kind::Excluded: return key > bk;
    }
    return false;
}

inline bool in_upper(const std::string& key, const Bound& b) {
    const std::string bk(b.key.begin(), b.key.end());
    switch (b.kind) {
        case Bound::Kind::Unbounded: return true;
        case Bound::Kind::Included: return key <= bk;
        case Bound::Kind::Excluded: return key < bk;
    }
    return false;
}

// std::string compares chars as unsigned through char_traits<char>::compare (memcmp), so its
// order is the FST's byte order.
inline std::vector<std::pair<std::string, std::uint64_t>> expected_range(const Model& model,
                                                                         const Bound& lo,
                                                                         const Bound& hi) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    auto it = lo.kind == Bound::Kind::Unbounded
                  ? model.begin()
                  : model.lower_bound(std::string(lo.key.begin(), lo.key.end()));
    for (; it != model.end(); ++it) {
        if (!in_lower(it->first, lo)) continue;
        if (!in_upper(it->first, hi)) break;
        out.emplace_back(it->first, it->second);
    }
    return out;
}

template <class StreamT>
std::vector<std::pair<std::string, std::uint64_t>> drain(StreamT& stream) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    while (auto item = stream.next()) {
        out.emplace_back(std::string(item->first.begin(), item->first.end()), item->second);
    }
    return out;
}

// Bounds worth testing against a model: unbounded, the empty key, present keys, their proper
// prefixes and extensions, and keys between and beyond all keys.
inline std::vector<std::string> bound_keys(const Model& model, std::size_t samples,
                                           std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> keys = {"", std::string(1, '\0'), "\xff\xff\xff", "a", "d", "zz"};
    std::vector<const std::string*> all;
    for (const auto& [k, v] : model) all.push_back(&k);
    for (std::size_t i = 0; i < samples && !all.empty(); ++i) {
        const std::string& k = *all[rng() % all.size()];
        keys.push_back(k);
        if (!k.empty()) keys.push_back(k.substr(0, k.size() - 1));
        keys.push_back(k + '\0');
        keys.push_back(k + "c");
        if (!k.empty()) {
            std::string bumped = k;
            bumped.back() = char(std::uint8_t(bumped.back()) + 1);
            keys.push_back(bumped);
        }
    }
    return keys;
}

inline std::vector<Bound> bounds_from(const std::vector<std::string>& keys) {
    std::vector<Bound> bounds = {Bound::unbounded()};
    for (const auto& k : keys) {
        bounds.push_back(Bound::included(bytes_of(k)));
        bounds.push_back(Bound::excluded(bytes_of(k)));
    }
    return bounds;
}

}  // namespace wendex::fst::testing
