// BTreeIndex against a sorted-vector model: 100k random inserts, removals and queries over
// values where the shared order breaks down (NaN, ±0.0, ±(2^53 + 1) against floats near 2^53).
// The model orders numbers through long double, which holds every int64 and every double
// exactly, so it shares no code with the index's own order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "index/btree_index.hpp"

namespace vetchdb {
namespace {

using PV = PropertyValue;

// Checks the ordered index by running the same random operations on it and on a plain sorted
// vector, and comparing after each step. The model finds a key by binary search under its own
// comparison, which treats Int and Float as one number line, and answers a query by filtering its
// keys in order. Inserts and removals change both sides, queries must return the same ids in the
// same order, and the key counts must agree after every operation. Values and ids come from small
// pools, so repeated keys and pairs are common.
bool is_number(const PV& v) { return v.tag() == ValueTag::Int || v.tag() == ValueTag::Float; }

int model_cmp(const PV& a, const PV& b) {
    if (is_number(a) && is_number(b)) {
        const bool na = a.tag() == ValueTag::Float && std::isnan(a.as_float());
        const bool nb = b.tag() == ValueTag::Float && std::isnan(b.as_float());
        // Two NaNs are equal whatever their sign, and a NaN ranks above every other number,
        // infinity included. Without this branch a NaN would compare equal to everything and break
        // the binary search.
        if (na || nb) return na && nb ? 0 : na ? 1 : -1;
        // As a double, 2^53 + 1 = 9007199254740993 rounds to 9007199254740992 and would equal the
        // float 2^53; here the two stay apart.
        const long double x = a.tag() == ValueTag::Int ? static_cast<long double>(a.as_int()) : a.as_float();
        const long double y = b.tag() == ValueTag::Int ? static_cast<long double>(b.as_int()) : b.as_float();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    // Lists compare element by element through this same function, so [2^53 + 1] as an integer
    // sorts after [2^53] as a float. When one list is a prefix of the other, the shorter comes
    // first.
    if (a.tag() == ValueTag::List && b.tag() == ValueTag::List) {
        const auto &x = a.as_list(), &y = b.as_list();
        for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
            if (int c = model_cmp(x[i], y[i])) return c;
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    const auto c = PV::cmp(a, b);  // different variants, or scalars that are not numbers
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Keys are strictly ascending, so values that compare equal, such as 0, 0.0 and -0.0, share one
// entry. An entry's id list has no duplicates and is not left empty.
struct Model {
    std::vector<std::pair<PV, IdList>> keys;  // ascending under model_cmp

    // The first key not less than v, or keys.size() when all are less, which is why at() checks
    // the bound before it looks.
    std::size_t position(const PV& v) const {
        return static_cast<std::size_t>(
            std::partition_point(keys.begin(), keys.end(), [&](const auto& k) { return model_cmp(k.first, v) < 0; }) -
            keys.begin());
    }
    bool at(std::size_t pos, const PV& v) const { return pos < keys.size() && model_cmp(keys[pos].first, v) == 0; }

    // Ids stay in the order they were first added; adding a pair again changes nothing.
    void insert(const PV& v, const Uuid& id) {
        const std::size_t pos = position(v);
        if (!at(pos, v)) keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(pos), {v, {}});
        auto& list = keys[pos].second;
        if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    }
    void remove(const PV& v, const Uuid& id) {
        const std::size_t pos = position(v);
        if (!at(pos, v)) return;
        std::erase(keys[pos].second, id);
        // An emptied key must go, or the key count would drift from the index's len().
        if (keys[pos].second.empty()) keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    // Joins the id lists in key order. An id stored under two matching keys appears twice, and the
    // index has to return it the same way.
    template <class Pred>
    IdList where(Pred keep) const {
        IdList out;
        for (const auto& [k, list] : keys)
            if (keep(k)) out.insert(out.end(), list.begin(), list.end());
        return out;
    }
};

TEST(BTreeIndexModel, RandomOperationsMatchASortedVector) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double two53 = 9007199254740992.0;
    const std::int64_t i53 = std::int64_t{1} << 53;
    // INT64_MAX stands next to the float 2^63, one above it, which a comparison through double
    // would call equal.
    std::vector<PV> pool = {
        PV::floating(nan), PV::floating(-nan), PV::floating(0.0), PV::floating(-0.0), PV::integer(0),
        PV::integer(i53 + 1), PV::integer(-i53 - 1), PV::integer(i53), PV::integer(-i53),
        PV::floating(two53), PV::floating(-two53), PV::floating(two53 + 2), PV::floating(-two53 - 2),
        PV::integer(INT64_MAX), PV::integer(INT64_MIN), PV::floating(9223372036854775808.0),
        PV::floating(std::numeric_limits<double>::infinity()), PV::floating(-std::numeric_limits<double>::infinity()),
        PV::null(), PV::boolean(false), PV::boolean(true), PV::string(""), PV::string("a"), PV::string("ab"),
        PV::bytes({1}), PV::list({}), PV::list({PV::floating(nan)}), PV::list({PV::integer(i53 + 1)}),
        PV::list({PV::floating(two53)}), PV::object({{"k", PV::integer(1)}})};
    // Whole numbers go in both as integer and as float and must land on one key; the halves fall
    // between them.
    for (int i = -3; i <= 3; ++i) {
        pool.push_back(PV::integer(i));
        pool.push_back(PV::floating(i + 0.5));
        pool.push_back(PV::floating(static_cast<double>(i)));
    }

    // A fixed seed repeats the same sequence in every run, so the operation number in a failure
    // message can be reproduced.
    std::mt19937_64 rng(20261213);
    auto pick = [&]() -> const PV& { return pool[rng() % pool.size()]; };
    auto node = [&]() {
        Uuid u;
        // With 24 ids, inserts often repeat a pair and removals often hit one that exists.
        u.bytes[15] = static_cast<std::uint8_t>(rng() % 24);
        return u;
    };
    BTreeIndex index;
    Model model;
    for (int op = 0; op < 100000; ++op) {
        // Out of ten, 0 to 3 insert, 4 and 5 remove, and 6 to 9 query, so the index tends to grow
        // and is read as often as it is filled.
        const int kind = static_cast<int>(rng() % 10);
        if (kind < 4) {
            const PV& v = pick();
            const Uuid id = node();
            model.insert(v, id);
            ASSERT_TRUE(index.insert(v.clone(), id));
        } else if (kind < 6) {
            const PV& v = pick();
            const Uuid id = node();
            model.remove(v, id);
            // The pair is often absent, and removing it must still succeed.
            ASSERT_TRUE(index.remove(v, id));
        } else {
            const PV& a = pick();
            const PV& b = pick();
            IndexQuery query = IndexQuery::equals(a.clone());
            IdList expected;
            switch (rng() % 6) {
                case 0: expected = model.where([&](const PV& k) { return model_cmp(k, a) == 0; }); break;
                case 1:
                    query = IndexQuery::greater_than(a.clone());
                    expected = model.where([&](const PV& k) { return model_cmp(k, a) > 0; });
                    break;
                case 2:
                    query = IndexQuery::greater_than_or_equal(a.clone());
                    expected = model.where([&](const PV& k) { return model_cmp(k, a) >= 0; });
                    break;
                case 3:
                    query = IndexQuery::less_than(a.clone());
                    expected = model.where([&](const PV& k) { return model_cmp(k, a) < 0; });
                    break;
                case 4:
                    query = IndexQuery::less_than_or_equal(a.clone());
                    expected = model.where([&](const PV& k) { return model_cmp(k, a) <= 0; });
                    break;
                default:
                    // The bounds are drawn independently, so a may lie above b; the model then
                    // expects nothing, and the index must answer with an empty list and not an
                    // error.
                    query = IndexQuery::range(a.clone(), b.clone());
                    expected = model.where([&](const PV& k) { return model_cmp(k, a) >= 0 && model_cmp(k, b) <= 0; });
                    break;
            }
            auto got = index.lookup(query);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(*got, expected) << "operation " << op << " query over " << a.to_debug_text() << " / "
                                      << b.to_debug_text();
        }
        ASSERT_EQ(index.len(), model.keys.size()) << "operation " << op;
    }
    // Guards against a run that agreed only because both sides stayed almost empty.
    EXPECT_GT(model.keys.size(), 10u);
}

}  // namespace
}  // namespace vetchdb
