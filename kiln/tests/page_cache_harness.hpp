// Page cache test harness: opening a cache over a directory, a page-content model and the
// randomized model stress shared by the fast and slow suites.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include "pagecache/page_cache.hpp"
#include "test_util.hpp"

namespace kiln::testing {

inline Result<std::unique_ptr<PageCache>> open_cache(const std::filesystem::path& dir, std::uint64_t S,
                                              std::uint64_t cache = 1 << 20) {
    Config config;
    config.path(dir).segment_size(S).cache_capacity(cache).flush_every_ms(std::nullopt);
    auto running = open_running_config(config);
    if (!running) return base::fail(running.error());
    return PageCache::start(*running);
}

using Model = std::map<std::string, std::string>;

inline TreeNode node_of(const Model& m) {
    TreeNode n;
    Leaf leaf;
    for (auto& [k, v] : m) {
        leaf.keys.push_back(IVec(k));
        leaf.values.push_back(IVec(v));
    }
    n.data = std::move(leaf);
    return n;
}

inline Model model_of(const TreeNode& n) {
    Model m;
    for (std::size_t i = 0; i < n.leaf().keys.size(); ++i)
        m[std::string(n.leaf().keys[i].view())] = std::string(n.leaf().values[i].view());
    return m;
}

// Random single-threaded workload checked against a model, with a 256-byte cache so that
// nearly every read pulls the page back from the log.
inline void run_model_stress(int ops, std::uint64_t seed, bool check_bound) {
    constexpr std::uint64_t S = 2048;
    ScratchDir dir;
    std::map<PageId, Model> model;
    std::uint64_t max_len = 0;
    {
        auto pc = *open_cache(dir.path(), S, 256);
        std::mt19937_64 rng(seed);
        for (int i = 0; i < 12; ++i) {
            EpochGuard guard;
            auto [pid, view] = *pc->allocate(Update{TreeNode{}}, guard);
            model[pid] = {};
        }
        auto random_page = [&] {
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            return it->first;
        };
        for (int op = 0; op < ops; ++op) {
            EpochGuard guard;
            PageId pid = random_page();
            auto got = pc->get(pid, guard);
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            ASSERT_TRUE(got->has_value());
            PageView view = **got;
            ASSERT_EQ(model_of(view.as_node()), model[pid]) << "pid " << pid << " op " << op;
            int roll = static_cast<int>(rng() % 100);
            if (roll < 60) {
                std::string key = fmt::format("k{}", rng() % 12);
                std::size_t len = rng() % 25 == 0 ? S / 4 + rng() % 300 : rng() % 30;
                std::string value(len, static_cast<char>('a' + rng() % 26));
                auto r = pc->link(pid, view, Link{Link::Set{IVec(key), IVec(value)}}, guard);
                ASSERT_TRUE(r.has_value() && r->ok);
                model[pid][key] = value;
            } else if (roll < 75) {
                std::string key = fmt::format("k{}", rng() % 12);
                auto r = pc->link(pid, view, Link{Link::Del{IVec(key)}}, guard);
                ASSERT_TRUE(r.has_value() && r->ok);
                model[pid].erase(key);
            } else if (roll < 90) {
                Model m = model[pid];
                m[fmt::format("r{}", rng() % 5)] = "replaced";
                auto r = pc->replace(pid, view, node_of(m), guard);
                ASSERT_TRUE(r.has_value()) << r.error().to_string();
                ASSERT_TRUE(r->ok);
                model[pid] = m;
            } else {
                auto r = pc->free(pid, view, guard);
                ASSERT_TRUE(r.has_value() && r->ok);
                model.erase(pid);
                auto [fresh, fresh_view] = *pc->allocate(Update{TreeNode{}}, guard);
                model[fresh] = {};
            }
            // Page the page out often, as a full cache would: the next read pulls it back
            // fragment by fragment (node plus links, some from blob files).
            if (rng() % 3 == 0) {
                ASSERT_TRUE(pc->page_out({pid}, guard).has_value());
            }
            if (op % 97 == 0) {
                ASSERT_TRUE(pc->log().flush().has_value());
                for (int c = 0; c < 4; ++c) ASSERT_TRUE(pc->clean_step(guard).has_value());
            }
            if (op % 50 == 0) max_len = std::max(max_len, *pc->config().file->len());
        }
        ASSERT_TRUE(pc->log().flush().has_value());
    }
    if (check_bound) {
        // Far more than this many bytes were written; cleaning keeps the file small.
        EXPECT_LT(max_len, 48 * S) << "data file grew to " << max_len;
    }
    // Everything survives a restart.
    auto pc = open_cache(dir.path(), S, 256);
    ASSERT_TRUE(pc.has_value()) << pc.error().to_string();
    for (auto& [pid, m] : model) {
        EpochGuard guard;
        auto got = (*pc)->get(pid, guard);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_TRUE(got->has_value()) << pid;
        EXPECT_EQ(model_of((*got)->as_node()), m) << "pid " << pid;
    }
}

}  // namespace kiln::testing
