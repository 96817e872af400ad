// A caller's distance sees the calls its table of use promises: during a search every call is
// (query, point), the first against the entry point; during an insertion every call is (new
// vector, point), the first against the entry point, or (candidate, chosen neighbour) in the
// neighbour selection, both stored; and every call writes one trace line.
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "tangle/api.hpp"

namespace tangle {
namespace {

using base::log::CaptureSink;
using base::log::Level;
using Cffi = yardage::DistCFFI<float>;

// Element 0 of each vector is its id (the query's is -1); the rest is random.
struct Call {
    float a, b;
    std::uint64_t n;
};
std::mutex g_mutex;
std::vector<Call> g_calls;

extern "C" float recording_l2(const float* a, const float* b, std::uint64_t n) {
    {
        std::lock_guard g(g_mutex);
        g_calls.push_back({a[0], b[0], n});
    }
    float s = 0;
    for (std::uint64_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(s);
}

std::vector<Call> take_calls() {
    std::lock_guard g(g_mutex);
    return std::exchange(g_calls, {});
}

std::size_t trace_lines(const CaptureSink& sink) {
    std::size_t n = 0;
    for (const auto& r : sink.records())
        if (r.target == "yardage::dist::distances" &&
            r.message.starts_with("DistCFFI dist_function_ptr 0x"))
            ++n;
    return n;
}

TEST(CallerDistance, ArgumentOrdersAndOneTraceLinePerCall) {
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 4.0f);
    auto vec = [&](float id) {
        std::vector<float> v(6);
        for (auto& x : v) x = g(rng);
        v[0] = id;
        return v;
    };
    auto index = std::move(*Hnsw<float, Cffi>::create(6, 200, 16, 24, Cffi{&recording_l2}));
    index->reseed_level_sampler_for_testing(5);
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(index->insert(vec(float(i)), i).has_value());
    take_calls();

    CaptureSink sink(Level::Trace);
    const float entry = static_cast<float>(index->point_indexation().entry_point()->origin_id());
    ASSERT_TRUE(index->insert(vec(500.0f), 500).has_value());
    auto calls = take_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().a, 500.0f);
    EXPECT_EQ(calls.front().b, entry);
    for (const Call& c : calls) {
        EXPECT_EQ(c.n, 6u);
        EXPECT_NE(c.b, 500.0f);  // the new vector is never the second argument
        if (c.a != 500.0f) {
            EXPECT_LT(c.a, 120.0f);  // a selection call: both stored points
        }
    }
    EXPECT_EQ(trace_lines(sink), calls.size());

    const std::size_t before = trace_lines(sink);
    auto q = vec(-1.0f);
    ASSERT_TRUE(index->search(q, 5, 16).has_value());
    calls = take_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().b, static_cast<float>(index->point_indexation().entry_point()->origin_id()));
    for (const Call& c : calls) {
        EXPECT_EQ(c.a, -1.0f);
        EXPECT_TRUE(c.b >= 0.0f && (c.b < 120.0f || c.b == 500.0f));
    }
    EXPECT_EQ(trace_lines(sink) - before, calls.size());
}

}  // namespace
}  // namespace tangle
