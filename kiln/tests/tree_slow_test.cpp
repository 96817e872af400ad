// Long model runs: 200k random operations on one thread, and on four threads over disjoint key
// ranges, against std::map, with phases of mass deletion that force merges after the splits
// and root hoists of the growth phases; every read, full iteration and the reopened state must
// match the model.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "db_harness.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

// Applies seeded random operations under one prefix and mirrors each in the model, which must
// start out equal to the tree's entries there. A failed ASSERT returns from this function only, so
// the caller carries on.
void run_ops(const Tree& t, const std::string& prefix, int ops, std::uint64_t seed, KvModel& model,
             bool check_iteration) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < ops; ++i) {
        // Every third block of 20000 steps mostly deletes: steps 40000 to 59999 are the first, so
        // a 50000-step run ends while shrinking.
        const bool deleting = (i / 20000) % 3 == 2;
        std::string key = fmt::format("{}{:06}", prefix, rng() % 30000);
        const auto dice = rng() % 100;
        // Out of 100 rolls, a deleting block gives 85 removes, 5 inserts and 10 reads; the other
        // blocks give 25, 65 and 10.
        if (deleting ? dice < 85 : dice < 25) {
            auto r = t.remove(key);
            ASSERT_TRUE(r.has_value());
            auto it = model.find(key);
            ASSERT_EQ(r->has_value(), it != model.end()) << key;
            if (it != model.end()) model.erase(it);
        } else if (dice < 90) {
            // The step number makes each overwrite differ from the value before it, so a stale
            // value cannot pass for the new one.
            std::string value = fmt::format("{}:{}", i, std::string(rng() % 50, 'v'));
            ASSERT_TRUE(t.insert(key, value).has_value());
            model[key] = value;
        } else {
            auto r = t.get(key);
            ASSERT_TRUE(r.has_value());
            auto it = model.find(key);
            ASSERT_EQ(r->has_value(), it != model.end()) << key;
            if (it != model.end()) {
                ASSERT_EQ(str(**r), it->second);
            }
        }
        if (check_iteration && i % 40000 == 39999) {
            KvModel got;
            // Only this prefix is walked, so other threads' writes cannot disturb the comparison.
            auto it = t.iter_prefix(prefix);
            while (auto item = it.next()) got[str((*item)->first)] = str((*item)->second);
            ASSERT_EQ(got, model);
        }
    }
}

TEST(TreeSlowTest, TwoHundredThousandOperationsOnOneThread) {
    ScratchDir dir;
    auto config = db_config(dir.path());
    KvModel model;
    {
        Db db = open_db(config);
        Tree t = *db.open_tree("slow");
        run_ops(t, "k", 200000, 11, model, true);
        EXPECT_EQ(contents(t), model);
    }
    Db db = open_db(config);
    EXPECT_EQ(contents(*db.open_tree("slow")), model);
}

TEST(TreeSlowTest, TwoHundredThousandOperationsOnFourThreads) {
    ScratchDir dir;
    auto config = db_config(dir.path());
    // Sized before the threads start: each holds a reference to its own element and needs no lock.
    std::vector<KvModel> models(4);
    {
        Db db = open_db(config);
        Tree t = *db.open_tree("slow4");
        std::vector<std::thread> threads;
        for (int th = 0; th < 4; ++th)
            threads.emplace_back([&, th] { run_ops(t, fmt::format("{}/", th), 50000, 50 + th, models[th], true); });
        // The threads use the tree by reference, so they must end before this scope does.
        for (auto& th : threads) th.join();
    }
    KvModel all;
    for (auto& m : models) all.insert(m.begin(), m.end());
    Db db = open_db(config);
    EXPECT_EQ(contents(*db.open_tree("slow4")), all);
}

}  // namespace
}  // namespace kiln
